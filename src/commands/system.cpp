/*
 * Gathers a snapshot of the machine by reading kernel text files and a few system calls, and
 * serves it as a command. Most readers turn a missing or odd file into an empty or zero value, so
 * one absent source does not fail the whole report. Two things outlive a single request: the
 * previous processor counters in the application state, guarded by its mutex, and the graphics
 * result, which a background thread fills once. Reports take whatever graphics result is there and
 * do not wait for it.
 */
#include "commands/system.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/args.h"
#include "commands/commands.h"
#include "core/util.h"
#include "platform/runtime/blocking.h"

namespace vortell::commands::system {

namespace fs = std::filesystem;

namespace {

// Hands the detected card from the background thread to the reports. `gpu` counts only once `done`
// is set; a report made earlier looks the same as one from a machine with no card.
struct GpuCell {
    std::once_flag started;
    std::mutex mu;
    bool done = false;                 // GUARDED_BY(mu)
    std::optional<models::GpuInfo> gpu;  // GUARDED_BY(mu)
};
GpuCell& gpu_cell() {
    static GpuCell cell;
    return cell;
}

// A missing or unreadable file gives an empty string, which the callers take as "not there".
std::string read_first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return std::string(util::trim(line));
}

// The last PRETTY_NAME line wins. `PRETTY_NAME="Foo 1"` loses its 12-character key and its quotes,
// and with kernel Linux 6.1 gives `Foo 1 (Linux 6.1)`. If one half is missing the other stands
// alone.
std::string os_name() {
    std::ifstream in("/etc/os-release");
    std::string line;
    std::string pretty;
    while (std::getline(in, line)) {
        if (line.starts_with("PRETTY_NAME=")) {
            pretty = line.substr(12);
            if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'')) {
                pretty = pretty.substr(1, pretty.size() - 2);
            }
        }
    }
    struct utsname u {};
    std::string kernel = ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : std::string();
    if (pretty.empty()) return kernel.empty() ? "linux" : kernel;
    return kernel.empty() ? pretty : pretty + " (" + kernel + ")";
}

std::string machine() {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
}

// The match is case-sensitive, so the plain numeric `model` line of x86 is passed over in favour
// of `model name`. The first match with a colon wins; empty when there is none.
std::string cpu_brand() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("model name") || line.starts_with("Model") || line.starts_with("Hardware")) {
            auto colon = line.find(':');
            if (colon != std::string::npos) return std::string(util::trim(std::string_view(line).substr(colon + 1)));
        }
    }
    return {};
}

// Distinct (package, core) pairs of the online processors.
std::optional<std::uint32_t> physical_cores() {
    // Core ids repeat in each package, so the pair is needed: two packages with cores 0 to 3 give
    // 8, while two threads of one core collapse into one entry.
    std::set<std::pair<std::string, std::string>> cores;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
        const auto name = e.path().filename().string();
        // Keeps `cpu0` or `cpu12` and skips siblings such as `cpufreq` and `cpuidle`, whose fourth
        // character is not a digit.
        if (!name.starts_with("cpu") || name.size() < 4 || !std::isdigit(static_cast<unsigned char>(name[3]))) continue;
        const auto topo = e.path() / "topology";
        auto core = read_first_line(topo / "core_id");
        auto pkg = read_first_line(topo / "physical_package_id");
        if (!core.empty()) cores.emplace(pkg, core);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(cores.size());
}

struct CpuTimes {
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
};
// Sums the aggregate `cpu` line, whose counters grow from boot, so only the difference of two
// readings tells the current load. Fields an older kernel lacks stay 0.
CpuTimes read_cpu_times() {
    std::ifstream in("/proc/stat");
    std::string tag;
    in >> tag;
    CpuTimes t;
    if (tag != "cpu") return t;
    std::uint64_t v[10] = {};
    for (auto& x : v) in >> x;
    for (auto x : v) t.total += x;
    t.idle = v[3] + v[4];  // idle + iowait
    return t;
}

models::MemoryStats read_memory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    std::uint64_t total = 0, available = 0;
    while (in >> key >> value) {
        // Swallows the rest of the line, unit or not, so the next key is read from the start of a
        // line.
        std::getline(in, unit);
        if (key == "MemTotal:") total = value * 1024;
        if (key == "MemAvailable:") available = value * 1024;
    }
    return {total, total > available ? total - available : 0};
}

std::string vendor_name(std::string_view id) {
    if (id == "0x10de") return "NVIDIA";
    if (id == "0x1002") return "AMD";
    if (id == "0x8086") return "Intel";
    if (id == "0x1af4") return "Virtio";
    return std::string(id);
}

// Spaces in mount points are written as octal escapes: `\040` is 0*64 + 4*8 + 0 = 32, a space. A
// backslash without three octal digits after it is copied as it stands.
std::string decode_mount(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto oct = s.substr(i + 1, 3);
            if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::optional<models::GpuInfo> detect_gpu(const fs::path& drm_dir) {
    std::error_code ec;
    std::vector<fs::path> cards;
    for (const auto& e : fs::directory_iterator(drm_dir, ec)) {
        const auto name = e.path().filename().string();
        // Keeps `card0` but not connectors such as `card0-HDMI-A-1`.
        if (name.starts_with("card") && name.find('-') == std::string::npos) cards.push_back(e.path());
    }
    std::sort(cards.begin(), cards.end());
    for (const auto& card : cards) {
        const auto dev = card / "device";
        const auto vendor = read_first_line(dev / "vendor");
        // The first card in name order that reports a vendor is the answer; later ones are not
        // looked at.
        if (vendor.empty()) continue;
        models::GpuInfo g;
        const auto device = read_first_line(dev / "device");
        g.name = vendor_name(vendor) + (device.empty() ? "" : " " + device);
        const auto vram = read_first_line(dev / "mem_info_vram_total");
        if (!vram.empty()) {
            // `stoull` throws on text that is no number or is too large; the memory size then
            // stays unset.
            try {
                g.memory_bytes = std::stoull(vram);
            } catch (...) {
            }
        }
        // Integrated graphics (no memory of its own reported) share main memory.
        g.unified_memory = !g.memory_bytes.has_value();
        return g;
    }
    return std::nullopt;
}

void warm_up() {
    auto& cell = gpu_cell();
    std::call_once(cell.started, [&cell] {
        std::thread([&cell] {
            // Detection runs before the lock is taken, so a report never waits on these file
            // reads.
            auto g = detect_gpu();
            std::lock_guard lock(cell.mu);
            cell.gpu = std::move(g);
            cell.done = true;
        }).detach();
    });
}

std::uint64_t dir_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    // The error-code form of increment does not throw; if the walk breaks off, the sum so far is
    // returned.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        const auto st = it->symlink_status(e2);
        if (e2) continue;
        if (fs::is_regular_file(st)) {
            const auto n = it->file_size(e2);
            if (!e2) total += n;
        }
    }
    return total;
}

// The root is handled apart because the character after its slash is not another slash. For
// `/data/models`, `/data` beats `/`, while `/data` does not match `/database`.
std::optional<std::string> volume_of(const std::string& path, const std::vector<std::string>& mount_points) {
    std::optional<std::string> best;
    for (const auto& m : mount_points) {
        bool prefix = false;
        if (m == "/") {
            prefix = !path.empty() && path.front() == '/';
        } else if (path.starts_with(m)) {
            prefix = path.size() == m.size() || path[m.size()] == '/';
        }
        if (prefix && (!best || m.size() >= best->size())) best = m;
    }
    return best;
}

std::vector<std::string> read_mount_points(const fs::path& mounts) {
    std::vector<std::string> out;
    std::ifstream in(mounts);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string dev, mp;
        // Splitting comes before decoding, or a decoded space would cut the mount point in two.
        if (ls >> dev >> mp) out.push_back(decode_mount(mp));
    }
    return out;
}

Result<models::SystemStats> collect(app::AppState& state) {
    models::SystemStats s;
    {
        // The lock spans reading and storing the counters, so concurrent reports cannot store them
        // out of order. Load covers the time since the previous report: 1000 ticks passed with 750
        // idle give 25%. Clamping makes a counter that went backwards count as no change instead
        // of wrapping.
        std::lock_guard lock(state.system.mu);
        const auto now = read_cpu_times();
        const auto dt = now.total - std::min(now.total, state.system.prev_total);
        const auto di = now.idle - std::min(now.idle, state.system.prev_idle);
        s.cpu.usage_pct = dt == 0 ? 0.0f : static_cast<float>(100.0 * static_cast<double>(dt - std::min(dt, di)) / static_cast<double>(dt));
        state.system.prev_total = now.total;
        state.system.prev_idle = now.idle;
    }
    s.cpu.brand = cpu_brand();
    s.cpu.physical_cores = physical_cores();
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    s.cpu.threads = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    s.memory = read_memory();
    s.os = os_name();
    s.arch = machine();
    {
        auto& cell = gpu_cell();
        std::lock_guard lock(cell.mu);
        if (cell.done) s.gpu = cell.gpu;
    }
    const auto& models_dir = state.paths.models_dir;
    s.disk.models_dir = models_dir.string();
    s.disk.models_bytes = dir_size(models_dir);
    std::error_code ec;
    // Resolves symbolic links so that the volume is the one really holding the models; a folder
    // that cannot be resolved is matched by its plain path.
    auto canonical = fs::canonical(models_dir, ec);
    const std::string resolved = ec ? models_dir.string() : canonical.string();
    if (auto vol = volume_of(resolved, read_mount_points())) {
        struct statvfs sv {};
        if (::statvfs(vol->c_str(), &sv) == 0) {
            s.disk.total_bytes = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
            // Counts the blocks open to unprivileged users, which can be fewer than all free ones.
            s.disk.available_bytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
        }
    }
    return s;
}

models::AppInfo app_info(const app::AppState& state) {
    models::AppInfo a;
    a.version = state.options.version;
    a.data_dir = state.paths.data_dir.string();
    a.models_dir = state.paths.models_dir.string();
    a.recordings_dir = state.paths.recordings_dir.string();
    a.os = "linux";
    a.arch = machine();
    return a;
}

}  // namespace vortell::commands::system

namespace vortell::commands {

using app::CommandContext;
using app::typed;

Result<void> register_system(app::Dispatcher& d) {
    app::Registrar reg(d);
    reg("app_info", typed([](CommandContext& ctx) -> Result<models::AppInfo> {
                                 return system::app_info(ctx.state);
                             }));
    reg(
        "system_stats", typed([](CommandContext& ctx) -> boost::asio::awaitable<Result<models::SystemStats>> {
            app::AppState* state = &ctx.state;
            // Walking the models folder can take long, so the work leaves the runtime thread. The
            // job holds a bare pointer, so the state must outlive it.
            auto job = [state] { return system::collect(*state); };
            auto joined = co_await runtime::spawn_blocking(ctx.rt.blocking_pool(), std::move(job));
            // Two results are nested: a job that did not complete becomes an internal error here,
            // while the outcome of `collect` itself is passed on unchanged.
            if (!joined) co_return fail(ErrorCode::internal, joined.error().message);
            co_return std::move(*joined);
        }));
    return std::move(reg).result();
}

}  // namespace vortell::commands
