#include "util/usable_cpus.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include <sched.h>

namespace brivane::util {
namespace {

// Mount point of the cgroup v2 hierarchy.
constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

std::optional<uint64_t> ParseDecimal(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Whitespace at either end, the final newline included.
std::string_view Trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // These files are a line or a few; the bound keeps a strange file from being read whole.
    constexpr std::size_t kMaxBytes = 64 * 1024;
    std::string text(kMaxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::optional<std::size_t> AffinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A machine with more CPUs than a cpu_set_t holds fails here; its count then stands alone.
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
    const int count = CPU_COUNT(&set);
    return count > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(count)) : std::nullopt;
}

// The tightest cpu.max from the process's cgroup up to the root: a limit on any ancestor caps
// every cgroup below it.
std::optional<std::size_t> QuotaCpus() {
    const std::optional<std::string> cgroups = ReadSmallFile("/proc/self/cgroup");
    if (!cgroups) return std::nullopt;
    const std::optional<std::string_view> found = CgroupV2Path(*cgroups);
    if (!found) return std::nullopt;
    std::string path(*found);
    while (!path.empty() && path.back() == '/') path.pop_back();  // the root "/" becomes ""
    std::optional<std::size_t> tightest;
    for (;;) {
        if (const std::optional<std::string> text = ReadSmallFile(std::string(kCgroupRoot) + path + "/cpu.max")) {
            if (const std::optional<std::size_t> cpus = CpusFromCpuMax(*text))
                tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
        }
        if (path.empty()) break;
        path.resize(std::min(path.size() - 1, path.rfind('/')));  // "/a/b" -> "/a" -> ""
    }
    return tightest;
}

}  // namespace

std::optional<std::size_t> CpusFromCpuMax(std::string_view text) {
    text = Trim(text);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota_text = text.substr(0, space);
    const std::optional<uint64_t> period = ParseDecimal(Trim(text.substr(space + 1)));
    if (quota_text == "max" || !period || *period == 0) return std::nullopt;
    const std::optional<uint64_t> quota = ParseDecimal(quota_text);
    if (!quota) return std::nullopt;
    // Rounded up: 1.5 CPUs' worth of time keeps two threads busy half the time each.
    const uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<std::size_t>(std::max<uint64_t>(cpus, 1));
}

std::optional<std::string_view> CgroupV2Path(std::string_view proc_cgroup) {
    constexpr std::string_view kPrefix = "0::";
    while (!proc_cgroup.empty()) {
        const std::size_t end = proc_cgroup.find('\n');
        const std::string_view line = proc_cgroup.substr(0, end);
        if (line.starts_with(kPrefix)) return line.substr(kPrefix.size());
        if (end == std::string_view::npos) break;
        proc_cgroup.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::size_t UsableCpuCount(std::size_t machine, std::optional<std::size_t> affinity,
                           std::optional<std::size_t> quota) {
    std::size_t count = machine;
    for (const std::optional<std::size_t>& limit : {affinity, quota}) {
        if (limit && *limit > 0) count = count == 0 ? *limit : std::min(count, *limit);
    }
    return std::max<std::size_t>(count, 1);
}

std::size_t ProcessCpuCount() {
    static const std::size_t count = UsableCpuCount(std::thread::hardware_concurrency(), AffinityCpus(), QuotaCpus());
    return count;
}

}  // namespace brivane::util
