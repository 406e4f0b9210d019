#include "base/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vocalet {
namespace fs = std::filesystem;

namespace {

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// ceil(quota / period) for positive numbers; 0 otherwise ("max", -1, unreadable).
unsigned cpusOf(const std::string& quota, const std::string& period) {
    try {
        size_t used = 0;
        double q = std::stod(quota, &used);
        double p = std::stod(period);
        if (q <= 0 || p <= 0) return 0;
        return static_cast<unsigned>(std::max(1.0, std::ceil(q / p)));
    } catch (...) {
        return 0;
    }
}

// The limit of one group folder: cgroup v2 writes "<quota|max> <period>" into
// cpu.max, v1 keeps the two numbers in files of their own.
unsigned limitIn(const fs::path& group) {
    std::error_code ec;
    if (fs::exists(group / "cpu.max", ec)) {
        std::istringstream fields(firstLine(group / "cpu.max"));
        std::string quota, period;
        fields >> quota >> period;
        if (period.empty()) period = "100000";
        return cpusOf(quota, period);
    }
    if (fs::exists(group / "cpu.cfs_quota_us", ec))
        return cpusOf(firstLine(group / "cpu.cfs_quota_us"), firstLine(group / "cpu.cfs_period_us"));
    return 0;
}

// The smallest limit on `group` (relative to `mount`) and its parents up to the mount.
unsigned smallestOnPath(const fs::path& mount, std::string group) {
    unsigned best = 0;
    auto take = [&](unsigned limit) {
        if (limit > 0 && (best == 0 || limit < best)) best = limit;
    };
    while (!group.empty() && group.front() == '/') group.erase(group.begin());
    fs::path relative = fs::path(group).lexically_normal();
    // A path that climbs out of the mount (a cgroup namespace's view) is not followed.
    if (!relative.empty() && *relative.begin() == "..") relative.clear();
    for (fs::path p = relative;; p = p.parent_path()) {
        take(limitIn(mount / p));
        if (p.empty() || p == p.parent_path()) break;
    }
    return best;
}

}  // namespace

unsigned affinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

unsigned cgroupCpuLimit(const fs::path& cgroupRoot, const std::string& procSelfCgroup) {
    unsigned best = 0;
    auto take = [&](unsigned limit) {
        if (limit > 0 && (best == 0 || limit < best)) best = limit;
    };
    // Lines "<id>:<controllers>:<path>": "0::<path>" is the v2 group; a v1 line whose
    // controllers include cpu names the group of the cpu controller.
    std::istringstream lines(procSelfCgroup);
    for (std::string line; std::getline(lines, line);) {
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (controllers.empty()) {
            take(smallestOnPath(cgroupRoot, path));
            take(smallestOnPath(cgroupRoot / "unified", path));
            continue;
        }
        std::vector<std::string> names;
        std::istringstream split(controllers);
        for (std::string n; std::getline(split, n, ',');) names.push_back(n);
        if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
        take(smallestOnPath(cgroupRoot / controllers, path));
        if (controllers != "cpu") take(smallestOnPath(cgroupRoot / "cpu", path));
    }
    return best;
}

unsigned usableCpuCount() {
    unsigned n = affinityCpuCount();
    if (n == 0) n = std::thread::hardware_concurrency();
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    unsigned quota = cgroupCpuLimit("/sys/fs/cgroup", text.str());
    if (quota > 0 && (n == 0 || quota < n)) n = quota;
    return std::max(1u, n);
}

}  // namespace vocalet
