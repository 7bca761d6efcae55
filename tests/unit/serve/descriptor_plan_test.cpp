// How serve shares its descriptors out among the listeners: the caps leave the refresh, the key
// fetch, hooks passed on and the event loops their share, an option can lower the
// configuration listener's cap but not raise it beyond the limit, and a tiny limit still
// leaves each listener a connection.
#include "serve/descriptor_plan.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "http/server.h"

namespace ciconfig::serve {
namespace {

// What a refresh may hold at once: its packs and the rest of a pull.
constexpr uint64_t kRefreshShare = kRefreshPackFiles + 32;

TEST(PlanConnectionsTest, CapsLeaveRoomForEverythingElseTheProcessOpens) {
  struct Case {
    const char* name;
    DescriptorNeeds needs;
  };
  const std::vector<Case> cases = {
      {"256, two cores, operations listener", {256, 5, 2, 2, false, 0}},
      {"systemd default", {1024, 6, 4, 2, true, 0}},
      {"unit's limit, many cores", {65536, 12, 64, 2, true, 0}},
      {"no operations listener", {4096, 5, 8, 0, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionCaps caps = PlanConnections(c.needs);
    EXPECT_FALSE(caps.starved);
    EXPECT_EQ(caps.config, caps.allowed);
    const uint64_t listeners =
        2 * http::kConnectionsBeyondCap + 3 * c.needs.config_loops + 3 * c.needs.ops_loops + 2;
    // Besides the refresh's share and the key fetch, everything fits under the limit.
    EXPECT_LE(c.needs.in_use + listeners + caps.config + caps.ops + kRefreshShare + 8,
              c.needs.limit);
    if (c.needs.ops_loops == 0) {
      EXPECT_EQ(caps.ops, 0u);
    } else {
      EXPECT_GE(caps.ops, 1u);
      EXPECT_LE(caps.ops, 64u);
      EXPECT_LT(caps.ops, caps.config);
    }
  }
  // The figures the abuse test meets: 256 descriptors on two cores.
  const ConnectionCaps small = PlanConnections({256, 5, 2, 2, false, 0});
  EXPECT_EQ(small.config, 61u);
  EXPECT_EQ(small.ops, 8u);
  EXPECT_EQ(PlanConnections({65536, 12, 64, 2, true, 0}).ops, 64u);
}

TEST(PlanConnectionsTest, TheOptionLowersTheCapButCannotRaiseItBeyondTheLimit) {
  const DescriptorNeeds derived{1024, 6, 2, 2, false, 0};
  const size_t allowed = PlanConnections(derived).config;
  DescriptorNeeds lower = derived;
  lower.requested = 100;
  EXPECT_EQ(PlanConnections(lower).config, 100u);
  EXPECT_EQ(PlanConnections(lower).allowed, allowed);
  DescriptorNeeds higher = derived;
  higher.requested = 100000;
  EXPECT_EQ(PlanConnections(higher).config, allowed);
  EXPECT_EQ(PlanConnections(higher).allowed, allowed);
}

TEST(PlanConnectionsTest, ATinyLimitLeavesEachListenerOneConnectionAndSaysSo) {
  for (const uint64_t limit : {0ull, 64ull, 200ull}) {
    SCOPED_TRACE(limit);
    const ConnectionCaps caps = PlanConnections({limit, 5, 2, 2, false, 0});
    EXPECT_TRUE(caps.starved);
    EXPECT_GE(caps.config, 1u);
    EXPECT_GE(caps.ops, 1u);
  }
  EXPECT_FALSE(PlanConnections({512, 5, 2, 2, false, 0}).starved);
}

TEST(RaiseDescriptorLimitTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit " << saved.rlim_max;
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const DescriptorLimit raised = RaiseDescriptorLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(raised.error) << raised.error.message();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(raised.soft, std::min<uint64_t>(saved.rlim_max, 1 << 20));
}

TEST(OpenDescriptorsTest, CountsOpenDescriptorsOfThisProcess) {
  const uint64_t before = OpenDescriptors();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(OpenDescriptors(), before + 2);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace ciconfig::serve
