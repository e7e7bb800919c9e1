#include "could_run.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace vortell::mcp::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

constexpr auto kEvery = std::chrono::milliseconds(5);

// Each thread's wait for a CPU so far, of process `pid` ("self" for this one) and of its
// descendants, into `out` keyed "pid/tid".
void read_waits(const std::string& pid, std::map<std::string, nanoseconds>& out, std::set<std::string>& seen) {
    if (!seen.insert(pid).second) return;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
        const std::string tid = task.path().filename().string();
        long long ran = 0, waited = 0;
        if (std::ifstream stat(task.path() / "schedstat"); stat >> ran >> waited) {
            out[pid + "/" + tid] = nanoseconds(waited);
        }
        std::ifstream children(task.path() / "children");
        for (std::string child; children >> child;) read_waits(child, out, seen);
    }
}

}  // namespace

CouldRun::CouldRun() {
    {
        std::set<std::string> seen;
        read_waits("self", last_, seen);
    }
    sampler_ = std::thread([this] {
        std::unique_lock lock(mu_);
        while (!stop_) {
            wake_.wait_for(lock, kEvery);
            sample();
        }
    });
}

CouldRun::~CouldRun() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    sampler_.join();
}

void CouldRun::sample() const {
    std::map<std::string, nanoseconds> now;
    std::set<std::string> seen;
    read_waits("self", now, seen);
    const auto at = Clock::now();
    for (const auto& [key, wait] : now) {
        const auto it = last_.find(key);
        // A thread seen before counts what it waited since; a new one (or a reused id) all of it.
        const nanoseconds fresh = it != last_.end() && wait >= it->second ? wait - it->second : wait;
        if (fresh > nanoseconds(0)) waits_.emplace_back(std::max(start_, at - fresh), at);
        last_[key] = wait;  // threads gone keep their last count, in case a reused id comes back
    }
    sampled_at_ = at;
}

nanoseconds CouldRun::wall() const { return Clock::now() - start_; }

nanoseconds CouldRun::held_back() const {
    std::lock_guard lock(mu_);
    sample();
    std::sort(waits_.begin(), waits_.end());
    nanoseconds held{0};
    Clock::time_point covered = start_;
    for (const auto& [from, to] : waits_) {
        const auto begin = std::max(from, covered);
        if (to > begin) {
            held += to - begin;
            covered = to;
        }
    }
    return held;
}

nanoseconds CouldRun::ran() const {
    const nanoseconds held = held_back();
    std::lock_guard lock(mu_);
    return std::max<nanoseconds>(nanoseconds(0), (sampled_at_ - start_) - held);
}

std::ostream& operator<<(std::ostream& os, const CouldRun& span) {
    auto s = [](nanoseconds d) { return std::chrono::duration<double>(d).count(); };
    const auto held = span.held_back();
    return os << fmt::format("{:.1f} s (of {:.1f} s, {:.1f} s held back)", s(span.wall() - held), s(span.wall()), s(held));
}

}  // namespace vortell::mcp::test
