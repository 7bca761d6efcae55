// The content store that every tree of a cache keeps its texts in: equal texts are held once by
// all the snapshots that have them, with one placement; a text leaves the store with its last
// snapshot; a text read as a blob is found again by the blob's id; and snapshots freed on other
// threads while a builder adds the same texts never hand out a text that is being freed.
#include "workflows/content_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "workflows/snapshot.h"

namespace ciconfig::workflows {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<const WorkflowSnapshot> Build(const std::shared_ptr<ContentStore>& store,
                                              const Files& files,
                                              const std::vector<BlobId>& blobs = {}) {
  SnapshotBuilder builder(nullptr, nullptr, store);
  builder.AddSuffix("api");
  builder.AddAction("push");
  for (size_t i = 0; i < files.size(); ++i) {
    builder.AddFile(files[i].first, files[i].second, i < blobs.size() ? &blobs[i] : nullptr);
  }
  return builder.Finish();
}

BlobId Blob(unsigned char first) {
  BlobId id;
  id.bytes[0] = first;
  id.bytes[19] = 0x5a;
  return id;
}

TEST(ContentStoreTest, EqualTextsAreHeldOnceWithOnePlacementAndLeaveWithTheirLastSnapshot) {
  auto store = std::make_shared<ContentStore>();
  const std::string shared = "steps:\n  - name: a\n";
  const std::string graph = "steps:\n  a:\n    depends_on: []\n  b:\n    image: x\n";
  auto first = Build(store, {{"a.yaml", shared}, {"b.yaml", graph}, {"c.yaml", shared}});
  auto second = Build(store, {{"a.yaml", shared}, {"d.yaml", "steps: []\n"}, {"e.yaml", graph}});
  EXPECT_EQ(store->size(), 3u);
  // Within one snapshot and across snapshots, one text.
  EXPECT_EQ(first->stored_text(0), first->stored_text(2));
  EXPECT_EQ(first->stored_text(0), second->stored_text(0));
  EXPECT_EQ(first->stored_text(1), second->stored_text(2));
  EXPECT_NE(second->stored_text(1), second->stored_text(0));
  // The shared placement is the one each text gets alone.
  for (const auto& snapshot : {first, second}) {
    for (size_t f = 0; f < snapshot->file_count(); ++f) {
      SCOPED_TRACE(snapshot->file_name(f));
      const StepPlacement alone = PlaceStep(snapshot->content(f), "Send notification");
      EXPECT_EQ(snapshot->placement(f).offset, alone.offset);
      EXPECT_EQ(snapshot->placement(f).form, alone.form);
      EXPECT_EQ(snapshot->placement(f).depends_on, alone.depends_on);
    }
  }
  EXPECT_EQ(second->placement(2).depends_on, "[a, b]");

  first.reset();
  EXPECT_EQ(store->size(), 3u) << "the second snapshot holds every text but none of its own";
  second.reset();
  EXPECT_EQ(store->size(), 0u);
}

TEST(ContentStoreTest, ATextReadAsABlobIsFoundByItsIdAndAnEarlierEqualTextLearnsIt) {
  auto store = std::make_shared<ContentStore>();
  // A text first met on disk, without a blob.
  auto disk = Build(store, {{"a.yaml", "steps: [a]\n"}});
  SnapshotBuilder builder(nullptr, nullptr, store);
  builder.AddSuffix("api");
  builder.AddAction("push");
  EXPECT_EQ(builder.AddStoredFile("a.yaml", Blob(1)), nullptr);
  const BlobId one = Blob(1);
  builder.AddFile("b.yaml", "steps: [a]\n", &one);
  // From now on the blob names the text, which nobody reads again.
  EXPECT_EQ(builder.AddStoredFile("c.yaml", one), disk->stored_text(0));
  EXPECT_EQ(builder.AddStoredFile("d.yaml", Blob(2)), nullptr);
  auto commit = builder.Finish();
  ASSERT_EQ(commit->file_count(), 2u);
  EXPECT_EQ(commit->file_name(1), "c.yaml");
  EXPECT_EQ(commit->content(1), "steps: [a]\n");
  EXPECT_EQ(store->size(), 1u);
  // A text that has left the store is not found by its blob.
  disk.reset();
  commit.reset();
  EXPECT_EQ(store->size(), 0u);
  SnapshotBuilder again(nullptr, nullptr, store);
  again.AddSuffix("api");
  again.AddAction("push");
  EXPECT_EQ(again.AddStoredFile("a.yaml", one), nullptr);
}

// A rescan replaces a tree whose last holders are request threads: texts die on those threads
// while the builder looks the same texts up, and every snapshot still reads its own bytes.
TEST(ContentStoreTest, TextsFreedOnOtherThreadsAreNeverHandedOut) {
  auto store = std::make_shared<ContentStore>();
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back("steps: [" + std::to_string(i) + "]\n");
  std::atomic<bool> done{false};
  std::vector<std::shared_ptr<const WorkflowSnapshot>> handed;
  std::mutex handed_mutex;
  std::thread releaser([&] {
    while (!done) {
      std::shared_ptr<const WorkflowSnapshot> last;
      {
        std::lock_guard lock(handed_mutex);
        if (!handed.empty()) {
          last = std::move(handed.back());
          handed.pop_back();
        }
      }
      // Freed here, on this thread.
      last.reset();
    }
  });
  for (int round = 0; round < 2000; ++round) {
    Files files;
    std::vector<BlobId> blobs;
    for (int f = 0; f < 8; ++f) {
      const int t = (round * 3 + f) % 64;
      files.emplace_back("w" + std::to_string(10 + f) + ".yaml", texts[t]);
      blobs.push_back(Blob(static_cast<unsigned char>(t)));
    }
    auto snapshot = Build(store, files, blobs);
    for (size_t f = 0; f < files.size(); ++f) {
      ASSERT_EQ(snapshot->content(f), files[f].second);
    }
    std::lock_guard lock(handed_mutex);
    handed.push_back(std::move(snapshot));
  }
  done = true;
  releaser.join();
  handed.clear();
  EXPECT_EQ(store->size(), 0u);
}

}  // namespace
}  // namespace ciconfig::workflows
