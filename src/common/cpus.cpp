#include "common/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

#include "common/ascii.h"

namespace ciconfig {
namespace {

// The kernel's files are a few lines each; a larger one is not what it claims to be.
constexpr size_t kMaxFileBytes = 1 << 20;

// Read in small pieces: a large block freed at start-up would raise the heap's trim threshold
// for good (glibc adapts it to the largest block it gave back), and freed memory would then
// stay resident.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char piece[4096];
  while (text.size() < kMaxFileBytes && in.read(piece, sizeof piece).gcount() > 0) {
    text.append(piece, static_cast<size_t>(in.gcount()));
  }
  return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view part : Split(list, ',')) {
    if (part == token) return true;
  }
  return false;
}

// A decimal integer that is the whole of `text` (a sign allowed), or none.
std::optional<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!ascii::IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Whole CPUs for `quota` microseconds per `period`, rounded up; none for no limit.
std::optional<unsigned> WholeCpus(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::clamp<int64_t>(cpus, 1, 1 << 20));
}

// cpu.max of cgroup v2: "max PERIOD" or "QUOTA PERIOD".
std::optional<unsigned> ReadCpuMax(const std::string& dir) {
  const std::optional<std::string> text = ReadSmallFile(dir + "/cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> fields = Split(Trim(*text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  const std::optional<int64_t> quota = ParseInt(fields[0]);
  const std::optional<int64_t> period = ParseInt(fields[1]);
  if (!quota || !period) return std::nullopt;
  return WholeCpus(*quota, *period);
}

// cpu.cfs_quota_us over cpu.cfs_period_us of cgroup v1; a quota of -1 is no limit.
std::optional<unsigned> ReadCfsQuota(const std::string& dir) {
  const std::optional<std::string> quota_text = ReadSmallFile(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period_text = ReadSmallFile(dir + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  const std::optional<int64_t> quota = ParseInt(Trim(*quota_text));
  const std::optional<int64_t> period = ParseInt(Trim(*period_text));
  if (!quota || !period) return std::nullopt;
  return WholeCpus(*quota, *period);
}

// A path of mountinfo, whose spaces, tabs, newlines and backslashes are octal escapes.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// One mount of a cgroup hierarchy: the group shown at its mount point, and where that is.
struct CgroupMount {
  std::string root;
  std::string mount_point;
};

// The first mount of mountinfo whose file system type is `type` and, for cgroup v1, whose
// super options name `controller`.
std::optional<CgroupMount> FindMount(std::string_view mountinfo, std::string_view type,
                                     std::string_view controller) {
  for (std::string_view line : Split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = Split(line, ' ');
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4 ||
        dash - fields.begin() < 6) {
      continue;
    }
    if (dash[1] != type) continue;
    if (!controller.empty() && !HasToken(dash[3], controller)) continue;
    CgroupMount mount{Unescape(fields[3]), Unescape(fields[4])};
    if (!mount.root.starts_with('/') || !mount.mount_point.starts_with('/')) continue;
    return mount;
  }
  return std::nullopt;
}

// The group's directory under the mount: its path below the mounted root, or the mount point
// itself when the group lies outside what is mounted (a container shown only its own group,
// a path above the root of its cgroup namespace).
std::string GroupDirectory(const CgroupMount& mount, const std::string& group) {
  if (group.find("/..") != std::string::npos) return mount.mount_point;
  if (mount.root == "/") return mount.mount_point + (group == "/" ? "" : group);
  if (group == mount.root) return mount.mount_point;
  if (group.size() > mount.root.size() && group.compare(0, mount.root.size(), mount.root) == 0 &&
      group[mount.root.size()] == '/') {
    return mount.mount_point + group.substr(mount.root.size());
  }
  return mount.mount_point;
}

template <typename ReadLimit>
std::optional<unsigned> LowestOnTheWayUp(const std::string& root, const CgroupMount& mount,
                                         const std::string& group, ReadLimit read_limit) {
  std::optional<unsigned> lowest;
  std::string dir = GroupDirectory(mount, group);
  // A limit set on a group above the process's own (a pod's, a slice's) binds it as well.
  for (;;) {
    if (const std::optional<unsigned> limit = read_limit(root + dir)) {
      lowest = lowest ? std::min(*lowest, *limit) : *limit;
    }
    if (dir.size() <= mount.mount_point.size()) break;
    dir.resize(std::max(dir.rfind('/'), mount.mount_point.size()));
  }
  return lowest;
}

std::optional<unsigned> Lower(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::string_view CpuSourceName(CpuSource source) {
  return source == CpuSource::kCgroup ? "cgroup" : "affinity";
}

unsigned AffinityCpus() {
  // Machines with more CPUs than a cpu_set_t holds need a larger mask; the kernel says so with
  // EINVAL.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int result = sched_getaffinity(0, bytes, set);
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (result == 0) return std::max(1, count);
    if (error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<unsigned> CgroupCpuLimit(const std::string& root) {
  const std::string base = root == "/" ? "" : root;
  const std::optional<std::string> groups = ReadSmallFile(base + "/proc/self/cgroup");
  const std::optional<std::string> mountinfo = ReadSmallFile(base + "/proc/self/mountinfo");
  if (!groups || !mountinfo) return std::nullopt;
  std::optional<unsigned> limit;
  // HIERARCHY-ID:CONTROLLERS:PATH; the unified hierarchy (v2) has ID 0 and no controllers.
  for (std::string_view line : Split(*groups, '\n')) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string group(line.substr(second + 1));
    if (group.empty() || group.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      if (const auto mount = FindMount(*mountinfo, "cgroup2", "")) {
        limit = Lower(limit, LowestOnTheWayUp(base, *mount, group, ReadCpuMax));
      }
    } else if (HasToken(controllers, "cpu")) {
      if (const auto mount = FindMount(*mountinfo, "cgroup", "cpu")) {
        limit = Lower(limit, LowestOnTheWayUp(base, *mount, group, ReadCfsQuota));
      }
    }
  }
  return limit;
}

CpuCount UsableCpus() {
  const unsigned affinity = AffinityCpus();
  const std::optional<unsigned> limit = CgroupCpuLimit();
  if (limit && *limit < affinity) return CpuCount{*limit, CpuSource::kCgroup};
  return CpuCount{affinity, CpuSource::kAffinity};
}

}  // namespace ciconfig
