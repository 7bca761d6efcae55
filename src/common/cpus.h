// How many CPUs this process may use: those of its affinity mask (taskset, a cpuset), lowered
// to the CPU limit of its control group where there is one (a container's --cpus, a
// Kubernetes CPU limit), in whole CPUs rounded up, at least 1. The service sizes its event
// loops by it, and the check command and the benchmarks their threads. Reads the kernel's
// files on each call; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ciconfig {

// What set a count of CPUs: the affinity mask alone, or the control group's limit below it.
enum class CpuSource { kAffinity, kCgroup };

// "affinity" or "cgroup", for records.
std::string_view CpuSourceName(CpuSource source);

struct CpuCount {
  unsigned cpus = 1;
  CpuSource source = CpuSource::kAffinity;
};

// The CPUs the process may use now.
CpuCount UsableCpus();

// The CPUs of the calling thread's affinity mask; the hardware's count if it cannot be read.
unsigned AffinityCpus();

// The CPU limit of the control groups this process belongs to, rounded up to whole CPUs:
// cgroup v2 cpu.max ("max" is no limit) and cgroup v1 cpu.cfs_quota_us over
// cpu.cfs_period_us (-1 is no limit), of the process's own group and of every group above it
// that its mount shows; the lowest one counts. None when no group sets one or the files
// cannot be read. The files are read under `root` ("/" for the process's own; tests pass a
// tree of fixture files): proc/self/cgroup names the groups, proc/self/mountinfo where their
// hierarchies are mounted.
std::optional<unsigned> CgroupCpuLimit(const std::string& root = "/");

}  // namespace ciconfig
