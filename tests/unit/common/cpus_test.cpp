// The CPU limit of the process's control groups, read from fixture trees laid out as the
// kernel shows them: cgroup v2 alone, v1 alone, and both side by side as on hosts that keep
// the v1 controllers, with a container's mounts whose root is the container's own group.
#include "common/cpus.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace ciconfig {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A tree of files under a temporary root: path (without the leading slash) to content.
std::string Tree(const TempDir& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) WriteFile(dir / path, content);
  return dir.path();
}

const std::string kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The layout of a host with the v1 controllers and an empty v2 hierarchy beside them.
const std::string kHybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct LimitCase {
  const char* what;
  std::map<std::string, std::string> files;
  std::optional<unsigned> limit;
};

TEST(CgroupCpuLimit, ReadsTheLowestLimitOfTheProcessGroups) {
  const std::vector<LimitCase> cases = {
      {"v2, a whole CPU",
       {{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "100000 100000\n"}},
       1},
      {"v2, a part of a CPU rounds up",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2, less than one CPU is one",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/app/cpu.max", "1000 100000\n"}},
       1},
      {"v2, max is no limit",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2, a limit of the group above binds",
       {{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/kubepods/pod1/cpu.max", "300000 100000\n"},
        {"sys/fs/cgroup/kubepods/cpu.max", "800000 100000\n"}},
       3},
      {"v2 in a cgroup namespace: the group is the mount's root",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v2, a group above the namespace's root reads the mount point",
       {{"proc/self/cgroup", "0::/../../other\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"v2, no controller files",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount}},
       std::nullopt},
      {"v2, an unreadable cpu.max is no limit",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/app/cpu.max", "lots 100000\n"}},
       std::nullopt},
      {"v1, the quota over the period",
       {{"proc/self/cgroup", "3:cpuset:/\n2:cpu,cpuacct:/system.slice/ci.service\n0::/\n"},
        {"proc/self/mountinfo", kHybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/system.slice/ci.service/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/system.slice/ci.service/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, a quota of -1 is no limit",
       {{"proc/self/cgroup", "2:cpu,cpuacct:/\n0::/\n"},
        {"proc/self/mountinfo", kHybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 in a container: the mount's root is the container's group",
       {{"proc/self/cgroup", "1:cpu:/libpod_parent/libpod-8b6e\n0::/libpod_parent/libpod-8b6e\n"},
        {"proc/self/mountinfo",
         "89 81 0:49 / /sys/fs/cgroup rw,nosuid - tmpfs tmpfs rw,mode=755\n"
         "90 89 0:33 /libpod_parent/libpod-8b6e /sys/fs/cgroup/cpu ro,nosuid - cgroup cgroup "
         "rw,cpu\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 and v2 both limit: the lower counts",
       {{"proc/self/cgroup", "2:cpu,cpuacct:/a\n0::/a\n"},
        {"proc/self/mountinfo", kHybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "600000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/a/cpu.max", "500000 100000\n"}},
       5},
      {"cpuacct alone is not the cpu controller",
       {{"proc/self/cgroup", "2:cpuacct:/a\n0::/\n"},
        {"proc/self/mountinfo",
         "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
        {"sys/fs/cgroup/cpuacct/a/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpuacct/a/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"a mount point with an escaped space",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", "30 25 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"cg root/app/cpu.max", "200000 100000\n"}},
       2},
      {"no cgroup file", {{"proc/self/mountinfo", kV2Mount}}, std::nullopt},
      {"no hierarchy mounted",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"}},
       std::nullopt},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    EXPECT_EQ(CgroupCpuLimit(Tree(dir, c.files)), c.limit);
  }
}

TEST(UsableCpus, AreAtLeastOneAndAtMostTheAffinityMask) {
  const CpuCount count = UsableCpus();
  EXPECT_GE(count.cpus, 1u);
  EXPECT_LE(count.cpus, AffinityCpus());
  EXPECT_EQ(count.source == CpuSource::kCgroup, count.cpus < AffinityCpus());
  EXPECT_EQ(CpuSourceName(CpuSource::kAffinity), "affinity");
  EXPECT_EQ(CpuSourceName(CpuSource::kCgroup), "cgroup");
}

}  // namespace
}  // namespace ciconfig
