// Channels built from the service's clone: how a channel's ref resolves (branches of the
// remote, tags peeled, pins, the remote's listing), and the cache's scans that put channels
// into service with the followed branch, their trees sharing every text they have in common
// with it and with each other, kept while their commit stays.
#include "workflows/channel_build.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "git_servers.h"
#include "log_capture.h"
#include "reposync/git_support.h"
#include "reposync/reposync.h"
#include "support.h"
#include "workflows/cache.h"
#include "workflows/layout.h"
#include "workflows/revision.h"

namespace ciconfig::workflows {
namespace {

using testing::Git;
using testing::TempDir;

// The workflow repository, made with the git CLI, and the service's clone of it.
class Clone {
 public:
  Clone() : source_(dir_ / "source"), clone_(dir_ / "clone") { Git("init -q -b main " + source_); }
  const std::string& source() const { return source_; }
  const std::string& path() const { return clone_; }

  std::string Commit(const std::map<std::string, std::string>& files,
                     const std::string& branch = "main") {
    const auto verifies = [&](const std::string& name) {
      return testing::Run({"git", "-C", source_, "rev-parse", "-q", "--verify", name}).status == 0;
    };
    // The first commit makes main; a branch is made from main the first time it is named.
    if (verifies("HEAD")) {
      Git("-C " + source_ + " checkout -q " +
          (verifies("refs/heads/" + branch) ? branch : "-b " + branch + " main"));
    }
    for (const auto& [name, content] : files) {
      testing::MakeDirs(std::filesystem::path(source_ + "/" + name).parent_path().string());
      testing::WriteFile(source_ + "/" + name, content);
    }
    Git("-C " + source_ + " add -A");
    Git("-C " + source_ + " commit -q --allow-empty -m change");
    return Git("-C " + source_ + " rev-parse HEAD");
  }
  void Sync() {
    Git("-C " + source_ + " checkout -q main");
    ASSERT_FALSE(reposync::SyncRepository(clone_, source_));
  }

 private:
  TempDir dir_;
  std::string source_;
  std::string clone_;
};

std::string Joined(const testing::LogCapture& log) {
  std::string text;
  for (const std::string& line : log.Lines()) text += line + "\n";
  return text;
}

std::string Hex(const git_oid& oid) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &oid);
  return hex;
}

TEST(ChannelRefTest, ResolvesBranchesTagsAndPinsAsDocumented) {
  Clone clone;
  const std::string first = clone.Commit({{"workflows/a/push/x.yaml", "steps: [1]\n"}});
  Git("-C " + clone.source() + " tag -a -m v1 v1");
  Git("-C " + clone.source() + " tag light");
  const std::string second = clone.Commit({{"workflows/a/push/x.yaml", "steps: [2]\n"}}, "canary");
  // A name that is both: the tag wins, as git resolves a name.
  Git("-C " + clone.source() + " tag both " + first);
  Git("-C " + clone.source() + " branch both " + second);
  const std::string tree = Git("-C " + clone.source() + " rev-parse HEAD^{tree}");
  Git("-C " + clone.source() + " tag treetag " + tree);
  clone.Sync();

  reposync::EnsureGitStarted();
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open(&raw, clone.path().c_str()), 0);
  const reposync::GitRepositoryPtr repo(raw);
  struct Case {
    std::string ref;
    std::string commit;  // "" for an error
    std::string kind_or_error;
    bool ambiguous = false;
  };
  const std::vector<Case> cases = {
      {"canary", second, "branch"},
      {"refs/heads/canary", second, "branch"},
      {"v1", first, "tag"},
      {"refs/tags/v1", first, "tag"},
      {"light", first, "tag"},
      {first, first, "commit"},
      {std::string(40, '0'), "",
       "commit 0000000000000000000000000000000000000000 is not in the "
       "clone"},
      {"both", first, "tag", true},
      {"refs/heads/both", second, "branch"},
      {"nosuch", "", "no branch or tag \"nosuch\" in the clone"},
      {"refs/tags/canary", "", "no tag \"canary\" in the clone"},
      {"HEAD", "", "no branch or tag \"HEAD\" in the clone"},
      {"..", "", "no branch or tag \"..\" in the clone"},
      {first.substr(0, 12), "", "no branch or tag \"" + first.substr(0, 12) + "\" in the clone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const Result<ResolvedRef> resolved = ResolveChannelRef(repo.get(), c.ref, nullptr);
    if (c.commit.empty()) {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error().message(), c.kind_or_error);
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << resolved.error().message();
    EXPECT_EQ(Hex(resolved.value().commit), c.commit);
    EXPECT_EQ(resolved.value().kind, c.kind_or_error);
    EXPECT_EQ(resolved.value().ambiguous, c.ambiguous);
  }
  const Result<ResolvedRef> tree_tag = ResolveChannelRef(repo.get(), "treetag", nullptr);
  ASSERT_FALSE(tree_tag.ok());
  EXPECT_EQ(tree_tag.error().message().rfind("tag \"treetag\" names no commit: ", 0), 0u);

  // What the remote no longer lists is no channel's, whatever the clone still has.
  const ListedRefs listed = {"refs/heads/main", "refs/tags/v1"};
  EXPECT_TRUE(ResolveChannelRef(repo.get(), "v1", &listed).ok());
  const Result<ResolvedRef> gone = ResolveChannelRef(repo.get(), "canary", &listed);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "no branch or tag \"canary\" on the remote");
  EXPECT_TRUE(ResolveChannelRef(repo.get(), first, &listed).ok()) << "a pin needs no listing";
}

// Every file of `a` whose text `b` holds under the same names: the same stored text.
size_t SharedTexts(const WorkflowSnapshot& a, const WorkflowSnapshot& b) {
  size_t shared = 0;
  for (size_t f = 0; f < a.file_count(); ++f) {
    for (size_t g = 0; g < b.file_count(); ++g) {
      if (a.content(f) == b.content(g)) {
        EXPECT_EQ(a.stored_text(f), b.stored_text(g)) << a.file_name(f);
        ++shared;
      }
    }
  }
  return shared;
}

TEST(ChannelBuildTest, ChannelsGoIntoServiceWithTheFollowedBranchAndShareTheirTexts) {
  Clone clone;
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 20; ++i) {
    tree["workflows/s" + std::to_string(i) + "/push/w.yaml"] =
        "steps:\n  - name: step " + std::to_string(i) + "\n";
  }
  tree["channels.yaml"] =
      "channels:\n"
      "  - {name: canary, ref: canary, repositories: [\"acme/*\"]}\n"
      "  - {name: also, ref: canary, repositories: [\"acme/x\", \"other/*\"]}\n"
      "  - {name: gone, ref: nowhere, repositories: [\"gone/*\"]}\n";
  const std::string main = clone.Commit(tree);
  const std::string canary =
      clone.Commit({{"workflows/s3/push/w.yaml", "steps:\n  - name: canary\n"}}, "canary");
  clone.Sync();

  Workflows workflows;
  testing::LogCapture log(cilogger::kInfo);
  ASSERT_FALSE(ScanClone(workflows, clone.path()));
  const auto served = workflows.Served();
  ASSERT_TRUE(served->channels);
  const auto& channels = served->channels->channels();
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(served->followed->revision().commit, main);
  EXPECT_EQ(channels[0].commit, canary);
  EXPECT_EQ(channels[0].snapshot->revision().commit, canary);
  EXPECT_EQ(channels[0].snapshot->cache_version(), 1);
  // Two channels at one commit: one tree. The channel's unchanged files: the followed branch's
  // texts.
  EXPECT_EQ(channels[1].snapshot, channels[0].snapshot);
  EXPECT_EQ(SharedTexts(*served->followed, *channels[0].snapshot), 19u);
  EXPECT_EQ(channels[2].state, ChannelState::kUnresolved);
  EXPECT_EQ(channels[2].snapshot, nullptr);

  // Requests: the first channel whose patterns match; a channel out of service gives way.
  EXPECT_EQ(ChooseAnswerer(*served, "acme/x").channel, "canary");
  EXPECT_EQ(ChooseAnswerer(*served, "other/y").channel, "also");
  EXPECT_EQ(ChooseAnswerer(*served, "gone/y").channel, "default");
  EXPECT_EQ(*ChooseAnswerer(*served, "gone/y").snapshot, served->followed);

  const std::string records = Joined(log);
  EXPECT_NE(records.find("serving workflows"), std::string::npos);
  EXPECT_LT(records.find("serving workflows"), records.find("serving channel"));
  EXPECT_NE(records.find("channel ref does not resolve, the followed branch serves its "
                         "repositories"),
            std::string::npos)
      << records;

  // Nothing moved: the same trees stay in service.
  workflows.RefreshChannels(ChannelSource{clone.path(), nullptr});
  EXPECT_EQ(workflows.Served(), served);
  // The channel's branch moves: its tree is built anew, the followed branch's stays.
  const std::string canary2 =
      clone.Commit({{"workflows/s4/push/w.yaml", "steps:\n  - name: canary 2\n"}}, "canary");
  clone.Sync();
  workflows.RefreshChannels(ChannelSource{clone.path(), nullptr});
  const auto moved = workflows.Served();
  EXPECT_EQ(moved->followed, served->followed);
  EXPECT_EQ(moved->channels->channels()[0].commit, canary2);
  EXPECT_EQ(moved->channels->channels()[1].snapshot, moved->channels->channels()[0].snapshot);
  EXPECT_EQ(moved->channels->matcher(), served->channels->matcher());
  EXPECT_EQ(SharedTexts(*served->followed, *moved->channels->channels()[0].snapshot), 18u);
}

TEST(ChannelBuildTest, ANewCommitWhoseTreeCannotBeReadKeepsTheChannelsTree) {
  Clone clone;
  clone.Commit({{"workflows/a/push/x.yaml", "steps: [main]\n"},
                {"channels.yaml", "channels:\n  - {name: c, ref: c, repositories: [\"*/*\"]}\n"}});
  const std::string good = clone.Commit({{"workflows/a/push/x.yaml", "steps: [c]\n"}}, "c");
  clone.Sync();
  Workflows workflows;
  ASSERT_FALSE(ScanClone(workflows, clone.path()));
  // The channel's branch loses its workflows directory.
  Git("-C " + clone.source() + " checkout -q c");
  Git("-C " + clone.source() + " rm -q -r workflows");
  const std::string broken = clone.Commit({}, "c");
  clone.Sync();
  testing::LogCapture log(cilogger::kInfo);
  workflows.RefreshChannels(ChannelSource{clone.path(), nullptr});
  const ServedChannel& channel = workflows.Served()->channels->channels()[0];
  EXPECT_EQ(channel.state, ChannelState::kUnreadable);
  EXPECT_EQ(channel.commit, broken);
  ASSERT_TRUE(channel.snapshot);
  EXPECT_EQ(channel.snapshot->revision().commit, good);
  EXPECT_NE(Joined(log).find("failed to read channel workflows, the channel keeps its workflows"),
            std::string::npos)
      << Joined(log);
}

}  // namespace
}  // namespace ciconfig::workflows
