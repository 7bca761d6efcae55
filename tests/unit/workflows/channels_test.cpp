// The channels file as the service and check read it, the patterns that pick a repository's
// channel, and the comparison of patterns that check uses to find those never chosen.
#include "workflows/channels.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ciconfig::workflows {
namespace {

TEST(ChannelsFileTest, ReadsChannelsInOrderWithTheirPositions) {
  const ChannelsFile file = ParseChannels(
      "# rollout\n"
      "channels:\n"
      "  - name: canary\n"
      "    ref: canary          # a branch\n"
      "    repositories: [\"acme/ci-*\", acme/billing-api]\n"
      "  - name: legacy.v1_4\n"
      "    ref: refs/tags/v1.4.0\n"
      "    repositories: &old\n"
      "      - legacy/*\n"
      "    opt_in: true\n"
      "  - {name: beta, ref: 0123456789abcdef0123456789abcdef01234567, opt_in: false,\n"
      "     repositories: *old}\n");
  ASSERT_EQ(file.FirstError(), "");
  EXPECT_TRUE(file.findings.empty());
  ASSERT_EQ(file.channels.size(), 3u);
  EXPECT_EQ(file.channels[0].name, "canary");
  EXPECT_EQ(file.channels[0].ref, "canary");
  EXPECT_EQ(file.channels[0].repositories,
            (std::vector<std::string>{"acme/ci-*", "acme/billing-api"}));
  EXPECT_FALSE(file.channels[0].opt_in);
  EXPECT_EQ(file.channels[0].at.line, 3u);
  EXPECT_EQ(file.channels[0].ref_at.line, 4u);
  EXPECT_EQ(file.channels[0].ref_at.column, 10u);
  EXPECT_EQ(file.channels[1].name, "legacy.v1_4");
  EXPECT_EQ(file.channels[1].ref, "refs/tags/v1.4.0");
  EXPECT_TRUE(file.channels[1].opt_in);
  EXPECT_EQ(file.channels[2].repositories, std::vector<std::string>{"legacy/*"});
  EXPECT_EQ(file.channels[2].ref, "0123456789abcdef0123456789abcdef01234567");
}

TEST(ChannelsFileTest, EmptyListsAndUnknownKeys) {
  EXPECT_TRUE(ParseChannels("channels: []\n").channels.empty());
  EXPECT_EQ(ParseChannels("channels:\n").FirstError(), "");
  const ChannelsFile file = ParseChannels(
      "version: 2\nchannels:\n  - name: a\n    ref: a\n    branch: a\n    repositories:\n");
  EXPECT_EQ(file.FirstError(), "");
  ASSERT_EQ(file.channels.size(), 1u);
  ASSERT_EQ(file.findings.size(), 2u);
  EXPECT_FALSE(file.findings[0].error);
  EXPECT_EQ(file.findings[0].message,
            "unknown key \"version\" at the top level is ignored (channels)");
  EXPECT_EQ(file.findings[1].at.line, 5u);
  EXPECT_EQ(file.findings[1].message,
            "unknown key \"branch\" of a channel is ignored (name, ref, repositories, opt_in)");
}

// Every fault refuses the whole file, with its place and what is wrong.
TEST(ChannelsFileTest, RefusesAFileWithAnyError) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string one = "channels:\n  - name: a\n    ref: a\n";
  const std::vector<Case> cases = {
      {"",
       "channels.yaml:1:1: holds no YAML document; channels are a mapping with a list channels"},
      {"channels: [\n",
       "channels.yaml:2:1: not valid YAML: did not find expected node content (while parsing a "
       "flow node at line 2, column 1)"},
      {"- a\n", "channels.yaml:1:1: the top level is a list, not a mapping with a list channels"},
      {"other: 1\n",
       "channels.yaml:1:1: no key \"channels\": the file lists its channels under it"},
      {"channels: x\n", "channels.yaml:1:11: channels is a list of channels, not a text"},
      {"channels: [x]\n",
       "channels.yaml:1:12: a channel is a mapping with name, ref and repositories, not a text"},
      {"channels:\n  - ref: a\n", "channels.yaml:2:5: a channel needs a name"},
      {"channels:\n  - name: a\n",
       "channels.yaml:2:5: channel \"a\" needs a ref: a branch, a tag "
       "or a full commit id"},
      {"channels:\n  - name: Canary\n    ref: a\n",
       "channels.yaml:2:11: channel name \"Canary\" may hold only lower-case letters, digits, "
       "\".\", \"_\" and \"-\", and begins with a letter or digit"},
      {"channels:\n  - name: -a\n    ref: a\n",
       "channels.yaml:2:11: channel name \"-a\" may hold only lower-case letters, digits, "
       "\".\", \"_\" and \"-\", and begins with a letter or digit"},
      {"channels:\n  - name: default\n    ref: a\n",
       "channels.yaml:2:11: channel name \"default\" is the followed branch's; choose another"},
      {"channels:\n  - name: " + std::string(64, 'a') + "\n    ref: a\n",
       "channels.yaml:2:11: channel name \"" + std::string(64, 'a') +
           "\" is longer than 63 characters"},
      {one + "  - name: a\n    ref: b\n",
       "channels.yaml:4:5: channel \"a\" is named twice (first at line 2)"},
      {"channels:\n  - name: a\n    ref: \"a b\"\n",
       "channels.yaml:3:10: ref \"a b\" holds a space or control character, which no git ref does"},
      {"channels:\n  - name: a\n    ref: [a]\n",
       "channels.yaml:3:10: ref is a branch, a tag or a commit id, not a list"},
      {"channels:\n  - name: a\n    ref: ~\n",
       "channels.yaml:3:10: ref is a branch, a tag or a commit id, not empty"},
      {one + "    repositories: acme/*\n",
       "channels.yaml:4:19: repositories is a list of patterns, not a text"},
      {one + "    repositories: [\"acme/[ab\"]\n",
       "channels.yaml:4:20: pattern \"acme/[ab\" opens a set \"[\" that it does not close"},
      {one + "    repositories: [\"\"]\n",
       "channels.yaml:4:20: a pattern of repositories is empty"},
      {one + "    repositories: [{a: 1}]\n",
       "channels.yaml:4:20: a pattern of repositories is a text, not a mapping"},
      {one + "    opt_in: yes\n", "channels.yaml:4:13: opt_in is true or false"},
      {one + "    opt_in: \"true\"\n", "channels.yaml:4:13: opt_in is true or false"},
      {one + "    ref: b\n", "channels.yaml:4:5: key \"ref\" is given twice"},
      {"channels: []\n---\nchannels: []\n",
       "channels.yaml:2:1: holds more than one YAML document; channels are one mapping"},
      {"channels: *nowhere\n", "channels.yaml:1:11: alias *nowhere names no anchor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ChannelsFile file = ParseChannels(c.text);
    EXPECT_EQ(file.FirstError(), c.error);
    EXPECT_TRUE(file.channels.empty());
  }
}

TEST(ChannelsFileTest, BoundsChannelsAndUnfoldedAliases) {
  std::string many = "channels:\n";
  for (int i = 0; i <= 64; ++i) {
    many += "  - {name: c" + std::to_string(i) + ", ref: r}\n";
  }
  EXPECT_EQ(ParseChannels(many).FirstError(),
            "channels.yaml:66:5: more than 64 channels; the most a file may name");
  // Each level doubles what the one before unfolds to.
  std::string laughs = "a0: &a0 [x, x]\n";
  for (int i = 1; i < 30; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
              std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
  }
  laughs += "channels: []\n";
  EXPECT_NE(ParseChannels(laughs).FirstError().find("unfolds into more than 100000 nodes"),
            std::string::npos);
}

TEST(RepositoryPatternTest, MatchesWithinOnePathElement) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"acme/ci-*", "acme/ci-tool", true},
      {"acme/ci-*", "acme/ci-", true},
      {"acme/ci-*", "acme/cd-tool", false},
      {"acme/ci-*", "ACME/ci-tool", false},
      {"acme/*", "acme/group/repo", false},
      {"acme/*/*", "acme/group/repo", true},
      {"*/*", "acme/billing-api", true},
      {"*", "acme/billing-api", false},
      {"acme/billing-api", "acme/billing-api", true},
      {"acme/billing-api", "acme/billing-api2", false},
      {"acme/?i-api", "acme/ci-api", true},
      {"acme?ci-api", "acme/ci-api", false},
      {"acme/[bc]i-*", "acme/ci-x", true},
      {"acme/[!bc]i-*", "acme/ci-x", false},
      {"acme/[a-c]*", "acme/billing", true},
      {"acme[/]x", "acme/x", false},
      {"acme/\\*", "acme/*", true},
      {"acme/\\*", "acme/x", false},
      {"*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.name);
    EXPECT_EQ(MatchesRepository(c.pattern, c.name), c.matches);
  }
}

// The C library's fnmatch with FNM_PATHNAME reads these patterns as the service means them; the
// service's own matching agrees with it on every pair.
TEST(RepositoryPatternTest, AgreesWithThePathnameGlobOfTheCLibrary) {
  std::mt19937 random(7);
  const std::string pattern_chars = "ab/*?";
  const std::string name_chars = "ab/";
  for (int i = 0; i < 20000; ++i) {
    std::string pattern;
    std::string name;
    for (size_t n = random() % 7; n > 0; --n) pattern += pattern_chars[random() % 5];
    for (size_t n = random() % 7; n > 0; --n) name += name_chars[random() % 3];
    const bool expected = fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
    ASSERT_EQ(MatchesRepository(pattern, name), expected) << pattern << " " << name;
  }
}

// A "yes" of PatternCovers is always right: no name matches the narrower pattern but not the
// wider one.
TEST(RepositoryPatternTest, CoverIsSoundAndFindsTheUsualCases) {
  struct Case {
    std::string wider;
    std::string narrower;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"acme/*", "acme/ci-*", true},
      {"acme/*", "acme/billing-api", true},
      {"*/*", "acme/ci-*", true},
      {"acme/ci-*", "acme/*", false},
      {"acme/*", "acme/*/x", false},
      {"acme/*api", "acme/ci-*", false},
      {"acme/?i-*", "acme/ci-*", true},
      {"acme/*", "acme/[ab]*", true},
      {"acme/[ab]*", "acme/b-x", true},
      {"acme/ci-*", "acme/ci-*", true},
      {"a*b*", "a*b", true},
      {"a*", "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wider + " over " + c.narrower);
    EXPECT_EQ(PatternCovers(c.wider, c.narrower), c.covers);
  }
  // Every name of up to five characters of "a", "b" and "/".
  std::vector<std::string> names = {""};
  for (size_t from = 0; from < names.size(); ++from) {
    if (names[from].size() == 5) continue;
    for (const char c : std::string("ab/")) names.push_back(names[from] + c);
  }
  std::mt19937 random(11);
  const std::string chars = "ab/*?";
  for (int i = 0; i < 3000; ++i) {
    std::string wider;
    std::string narrower;
    for (size_t n = random() % 5; n > 0; --n) wider += chars[random() % 5];
    for (size_t n = random() % 5; n > 0; --n) narrower += chars[random() % 5];
    if (!PatternCovers(wider, narrower)) continue;
    for (const std::string& name : names) {
      if (MatchesRepository(narrower, name)) {
        ASSERT_TRUE(MatchesRepository(wider, name)) << wider << " " << narrower << " " << name;
      }
    }
  }
}

TEST(ChannelMatcherTest, TheFirstChannelThatMatchesAnswersAndNamesAreRememberedWithinBounds) {
  const ChannelMatcher matcher({{"acme/ci-*"}, {"acme/*", "other/x"}, {}});
  EXPECT_EQ(matcher.Match("acme/ci-tool"), std::optional<size_t>(0));
  EXPECT_EQ(matcher.Match("acme/web"), std::optional<size_t>(1));
  EXPECT_EQ(matcher.Match("other/x"), std::optional<size_t>(1));
  EXPECT_EQ(matcher.Match("nobody/x"), std::nullopt);
  // Remembered, and a second lookup answers the same.
  EXPECT_EQ(matcher.remembered(), 4u);
  EXPECT_EQ(matcher.Match("acme/web"), std::optional<size_t>(1));

  // Many threads, more names than the bound: every answer right, the bound kept.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        const std::string name = (i % 2 ? "acme/ci-" : "nobody/") + std::to_string(t * 10000 + i);
        const std::optional<size_t> want = i % 2 ? std::optional<size_t>(0) : std::nullopt;
        if (matcher.Match(name) != want) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(matcher.remembered(), ChannelMatcher::kMatcherBound);
  EXPECT_GT(matcher.remembered(), ChannelMatcher::kMatcherBound / 2);
}

}  // namespace
}  // namespace ciconfig::workflows
