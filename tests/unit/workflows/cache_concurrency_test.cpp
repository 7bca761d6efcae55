#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "support.h"
#include "workflows/cache.h"
#include "workflows/notification.h"
#include "workflows/placement.h"
#include "workflows/snapshot.h"

namespace ciconfig::workflows {
namespace {

using ciconfig::testing::LogCapture;
using ciconfig::testing::TempDir;
using ciconfig::testing::WriteFile;

constexpr int kSuffixes = 8;
constexpr int kActions = 3;
constexpr int kFiles = 10;
constexpr size_t kFileCount = kSuffixes * kActions * kFiles;

// Two trees with the same names; every file of one carries its marker.
void WriteMarkedTree(const std::string& root, const std::string& marker) {
  for (int s = 0; s < kSuffixes; ++s) {
    for (int a = 0; a < kActions; ++a) {
      for (int f = 0; f < kFiles; ++f) {
        WriteFile(root + "/s" + std::to_string(s) + "/a" + std::to_string(a) + "/f" +
                      std::to_string(f) + ".yaml",
                  marker + " " + std::to_string(s * 1000 + a * 100 + f));
      }
    }
  }
}

// The marker shared by every file of the snapshot, or a description of what is wrong.
std::string MarkerOf(const WorkflowSnapshot& snapshot) {
  std::string marker;
  size_t files = 0;
  for (size_t s = 0; s < snapshot.suffix_count(); ++s) {
    const WorkflowSnapshot::Range actions = snapshot.actions(s);
    for (size_t a = actions.begin; a < actions.end; ++a) {
      const WorkflowSnapshot::Range names = snapshot.files(a);
      for (size_t f = names.begin; f < names.end; ++f) {
        ++files;
        const std::string_view content = snapshot.content(f);
        const std::string mine(content.substr(0, content.find(' ')));
        if (marker.empty()) marker = mine;
        if (mine != marker) return "mixed " + marker + " and " + mine;
      }
    }
  }
  if (files != kFileCount) return "incomplete: " + std::to_string(files) + " files";
  return marker;
}

// A large tree is placed on worker threads; each file gets what it would alone, in its place.
TEST(WorkflowsConcurrencyTest, PlacementsOfALargeTreeAreThoseOfEachWorkflowAlone) {
  const std::vector<std::string> texts = {
      "steps:\n  - name: a\n",
      "steps:\n  a:\n    image: x\nservices: {}\n",
      "steps:\n- name: a\n  depends_on: []\n- name: b\n  when: {branch: main}\n",
      "steps:\r\n  - name: Send notification\r\n",
      "image: x\n",
      "# nonotify\nsteps:\n  a: {}\n",
  };
  SnapshotBuilder builder;
  std::vector<std::string> contents;
  for (int s = 0; s < 10; ++s) {
    builder.AddSuffix("s" + std::to_string(s));
    builder.AddAction("push");
    for (int f = 0; f < 100; ++f) {
      // Each text its own, so that a placement given to the wrong file shows.
      contents.push_back(texts[(s * 100 + f) % texts.size()] + "# " + std::to_string(f) + "\n");
      builder.AddFile("f" + std::to_string(1000 + f) + ".yaml", contents.back());
    }
  }
  const std::unique_ptr<WorkflowSnapshot> snapshot = builder.Finish();
  ASSERT_EQ(snapshot->file_count(), contents.size());
  EXPECT_EQ(snapshot->notification_step(), NotificationStep::BuiltIn());
  for (size_t f = 0; f < contents.size(); ++f) {
    SCOPED_TRACE(contents[f]);
    ASSERT_EQ(snapshot->content(f), contents[f]);
    const StepPlacement alone =
        OptsOut(contents[f]) ? StepPlacement{} : PlaceStep(contents[f], "Send notification");
    const StepPlacement placed = snapshot->placement(f);
    EXPECT_EQ(placed.form, alone.form);
    EXPECT_EQ(placed.unplaced, alone.unplaced);
    EXPECT_EQ(placed.offset, alone.offset);
    EXPECT_EQ(placed.indent, alone.indent);
    EXPECT_EQ(placed.body_indent, alone.body_indent);
    EXPECT_EQ(placed.name_number, alone.name_number);
    EXPECT_EQ(placed.crlf, alone.crlf);
    EXPECT_EQ(placed.break_before, alone.break_before);
    EXPECT_EQ(placed.optional_dependencies, alone.optional_dependencies);
    EXPECT_EQ(placed.depends_on, alone.depends_on);
  }
}

TEST(WorkflowsConcurrencyTest, ReadersAlwaysSeeOneCompleteScan) {
  TempDir dir;
  WriteMarkedTree(dir / "a", "A");
  WriteMarkedTree(dir / "b", "B");
  LogCapture quiet(cilogger::kError);
  Workflows workflows;
  ASSERT_FALSE(workflows.ReadAll(dir / "a"));

  constexpr int kScans = 60;
  std::atomic<bool> done{false};
  std::atomic<int> failed_scans{0};
  std::thread writer([&] {
    for (int i = 0; i < kScans; ++i) {
      if (workflows.ReadAll(dir / (i % 2 == 0 ? "b" : "a"))) ++failed_scans;
    }
    done = true;
  });

  struct ReaderResult {
    std::vector<std::string> faults;
    int snapshots = 0;
    bool saw_a = false;
    bool saw_b = false;
  };
  std::vector<ReaderResult> results(3);
  std::vector<std::thread> readers;
  for (auto& result : results) {
    readers.emplace_back([&workflows, &done, &result] {
      int64_t last_version = 0;
      do {
        const auto snapshot = workflows.Snapshot();
        const std::string marker = MarkerOf(*snapshot);
        ++result.snapshots;
        if (marker == "A") {
          result.saw_a = true;
        } else if (marker == "B") {
          result.saw_b = true;
        } else {
          result.faults.push_back(marker);
        }
        // The query operations see the names of every scan and never go backwards.
        const std::string content = workflows.GetWorkflow("s7", "a2", "f9.yaml");
        if (content != "A 7209" && content != "B 7209") result.faults.push_back(content);
        if (workflows.ListSuffx().size() != kSuffixes) result.faults.push_back("suffixes");
        const int64_t version = workflows.GetVersion();
        if (version < last_version) result.faults.push_back("version went back");
        last_version = version;
      } while (!done);
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(failed_scans, 0);
  EXPECT_EQ(workflows.GetVersion(), kScans + 1);
  bool saw_both = false;
  for (const auto& result : results) {
    EXPECT_EQ(result.faults, std::vector<std::string>{});
    EXPECT_GT(result.snapshots, 0);
    saw_both = saw_both || (result.saw_a && result.saw_b);
  }
  // Not guaranteed by the scheduler, but with 60 scans a reader that never sees both trees
  // means the readers were shut out while scans ran.
  EXPECT_TRUE(saw_both);
}

}  // namespace
}  // namespace ciconfig::workflows
