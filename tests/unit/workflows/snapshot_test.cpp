#include "workflows/snapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workflows/notification.h"
#include "workflows/placement.h"

namespace ciconfig::workflows {
namespace {

using Names = std::vector<std::string>;

Names ActionNames(const WorkflowSnapshot& snapshot, size_t suffix) {
  Names names;
  const WorkflowSnapshot::Range range = snapshot.actions(suffix);
  for (size_t a = range.begin; a < range.end; ++a) names.emplace_back(snapshot.action_name(a));
  return names;
}

std::vector<std::pair<std::string, std::string>> Files(const WorkflowSnapshot& snapshot,
                                                       size_t action) {
  std::vector<std::pair<std::string, std::string>> files;
  const WorkflowSnapshot::Range range = snapshot.files(action);
  for (size_t f = range.begin; f < range.end; ++f) {
    files.emplace_back(snapshot.file_name(f), snapshot.content(f));
  }
  return files;
}

// Empty directories at every level sit between full ones, so each level's ranges must start
// where the previous entry's children end.
TEST(WorkflowSnapshotTest, KeepsEachLevelWithItsOwnChildren) {
  SnapshotBuilder builder;
  builder.AddSuffix("-api");
  builder.AddAction("push");
  builder.AddFile("a.yaml", "a: 1\n");
  builder.AddFile("b.yml", "");
  builder.AddAction("tag");
  builder.AddSuffix("empty");
  builder.AddSuffix("web");
  builder.AddAction("cron");
  builder.AddFile(".yml", std::string("nul\0byte", 8));
  const std::unique_ptr<WorkflowSnapshot> snapshot = builder.Finish();

  ASSERT_EQ(snapshot->suffix_count(), 3u);
  EXPECT_EQ(snapshot->action_count(), 3u);
  EXPECT_EQ(snapshot->file_count(), 3u);
  EXPECT_EQ(snapshot->longest_suffix_name(), 5u);
  EXPECT_EQ(snapshot->suffix_name(1), "empty");
  EXPECT_EQ(ActionNames(*snapshot, 0), (Names{"push", "tag"}));
  EXPECT_EQ(ActionNames(*snapshot, 1), Names{});
  EXPECT_EQ(ActionNames(*snapshot, 2), Names{"cron"});
  using FileList = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Files(*snapshot, 0), (FileList{{"a.yaml", "a: 1\n"}, {"b.yml", ""}}));
  EXPECT_EQ(Files(*snapshot, 1), FileList{});
  EXPECT_EQ(Files(*snapshot, 2), (FileList{{".yml", std::string("nul\0byte", 8)}}));

  struct Lookup {
    std::string suffix, action, file;
    std::optional<size_t> want_suffix, want_action, want_file;
  };
  const std::vector<Lookup> lookups = {
      {"-api", "push", "b.yml", 0, 0, 1},
      {"web", "cron", ".yml", 2, 2, 2},
      {"-api", "tag", "a.yaml", 0, 1, std::nullopt},  // a file of another action
      {"empty", "push", "", 1, std::nullopt, std::nullopt},
      {"api", "", "", std::nullopt, std::nullopt, std::nullopt},  // shorter than a name
      {"-api-", "", "", std::nullopt, std::nullopt, std::nullopt},
      {"zzz", "", "", std::nullopt, std::nullopt, std::nullopt},  // past the last name
      {"", "", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.suffix + "/" + l.action + "/" + l.file);
    const std::optional<size_t> s = snapshot->FindSuffix(l.suffix);
    EXPECT_EQ(s, l.want_suffix);
    if (!s) continue;
    const std::optional<size_t> a = snapshot->FindAction(*s, l.action);
    EXPECT_EQ(a, l.want_action);
    if (!a) continue;
    EXPECT_EQ(snapshot->FindFile(*a, l.file), l.want_file);
  }
}

// Texts larger than a block, and many that fill several blocks, come back byte for byte.
TEST(WorkflowSnapshotTest, KeepsTextsAcrossBlocks) {
  SnapshotBuilder builder;
  builder.AddSuffix("s");
  builder.AddAction("push");
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) {
    // Sizes around a block's size, one far beyond it, the others up to a quarter of it.
    const size_t size = i == 7 ? (20u << 20) : (static_cast<size_t>(i) * 53'987) % (2u << 20);
    contents.emplace_back(size, static_cast<char>('a' + i % 26));
    if (!contents.back().empty()) contents.back().back() = '\n';
    builder.AddFile("w" + std::to_string(100 + i) + ".yaml", contents.back());
  }
  const std::unique_ptr<WorkflowSnapshot> snapshot = builder.Finish();
  ASSERT_EQ(snapshot->file_count(), contents.size());
  for (size_t f = 0; f < contents.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(snapshot->file_name(f), "w" + std::to_string(100 + f) + ".yaml");
    EXPECT_TRUE(snapshot->content(f) == contents[f]);
  }
  // The builder starts over empty.
  EXPECT_EQ(builder.Finish()->suffix_count(), 0u);
}

// A rescan takes the placement of a workflow that has not changed from the tree it replaces,
// and places anew one that has changed or is new, or every one when the step is another.
TEST(WorkflowSnapshotTest, ARescanKeepsThePlacementsOfUnchangedWorkflowsOnly) {
  const auto build = [](std::shared_ptr<const NotificationStep> step,
                        std::shared_ptr<const WorkflowSnapshot> previous,
                        const std::vector<std::pair<std::string, std::string>>& files) {
    SnapshotBuilder builder(std::move(step), std::move(previous));
    builder.AddSuffix("api");
    builder.AddAction("push");
    for (const auto& [name, content] : files) builder.AddFile(name, content);
    return std::shared_ptr<const WorkflowSnapshot>(builder.Finish());
  };
  const std::string map = "steps:\n  Tell:\n    image: x\n  b:\n    depends_on: []\n";
  const std::string sequence = "steps:\n- name: a\n";
  const auto first = build(nullptr, nullptr, {{"a.yaml", map}, {"b.yaml", sequence}});
  const auto second = build(
      nullptr, first, {{"a.yaml", map}, {"b.yaml", sequence + "- name: c\n"}, {"c.yaml", map}});
  ASSERT_EQ(second->file_count(), 3u);
  for (size_t f = 0; f < second->file_count(); ++f) {
    SCOPED_TRACE(second->file_name(f));
    const StepPlacement alone = PlaceStep(second->content(f), "Send notification");
    EXPECT_EQ(second->placement(f).form, alone.form);
    EXPECT_EQ(second->placement(f).offset, alone.offset);
    EXPECT_EQ(second->placement(f).depends_on, alone.depends_on);
  }
  EXPECT_EQ(second->placement(0).depends_on, "[Tell, b]");
  EXPECT_EQ(second->placement(1).offset, sequence.size() + 10);

  // A step of another name finds its name taken where the built-in one did not.
  const auto tell = NotificationStep::Parse("name: Tell\nwhen: {status: failure}\n", "tell.yaml");
  ASSERT_TRUE(tell.ok()) << tell.error().message();
  const auto third = build(tell.value(), second, {{"a.yaml", map}});
  EXPECT_EQ(third->placement(0).name_number, 2u);
  EXPECT_EQ(third->notification_step(), tell.value());
}

}  // namespace
}  // namespace ciconfig::workflows
