#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/mutex.h"
#include "core/regular_file.h"
#include "core/util.h"

namespace vortell::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPattern = "%Y-%m-%d %H:%M:%S.%e %l [%n] %v";
constexpr std::string_view kFileName = "vortell.log";
constexpr std::size_t kAsyncQueue = 8192;  // lines waiting for the background writer

// Who set a level; a later setting wins only over an earlier one of equal or lower rank.
enum class Rank { builtin, sip_debug, environment, explicit_call };

struct Setting {
    Level level;
    Rank rank;
};

// Splits a VORTELL_LOG-style list into (area, level) pairs; entries that do not read go to `bad`.
std::vector<std::pair<std::string, Level>> parse_list(std::string_view list,
                                                      std::vector<std::string>& bad) {
    std::vector<std::pair<std::string, Level>> out;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view entry = util::trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) continue;
        std::string_view area;
        std::string_view level_text = entry;
        const size_t eq = entry.find('=');
        if (eq != std::string_view::npos) {
            area = util::trim(entry.substr(0, eq));
            level_text = util::trim(entry.substr(eq + 1));
        }
        auto level = parse_level(level_text);
        if (!level || (eq != std::string_view::npos && area.empty())) {
            bad.emplace_back(entry);
            continue;
        }
        out.emplace_back(std::string(area), *level);
    }
    return out;
}

// The sink every logger writes to, which fans lines out to standard output and the file. Each
// line goes through it under its lock, so holding that lock holds every output (and the file's
// rotation, which happens while a line is written).
class Outputs final : public spdlog::sinks::dist_sink<std::mutex> {
public:
    // Runs `work` under the lock, then, when it says so, puts `reopen()` in place of `file` (when
    // both are there): the file is opened anew by name, so a file renamed over it is where the
    // next lines go.
    // REQUIRES: the caller holds no logger's line in progress on this thread.
    void hold_while(const std::function<bool()>& work, std::shared_ptr<spdlog::sinks::sink>& file,
                    const std::function<std::shared_ptr<spdlog::sinks::sink>()>& reopen,
                    std::atomic<std::int64_t>& longest_ns) {
        std::shared_ptr<spdlog::sinks::sink> replaced;  // closed once the lock is given back
        std::lock_guard lock(mutex_);
        const auto start = std::chrono::steady_clock::now();
        flush_();
        if (work() && file && reopen) {
            if (auto fresh = reopen()) {
                std::replace(sinks_.begin(), sinks_.end(), file, fresh);
                replaced = std::exchange(file, std::move(fresh));
            }
        }
        const std::int64_t held = (std::chrono::steady_clock::now() - start).count();
        for (std::int64_t seen = longest_ns.load(); held > seen && !longest_ns.compare_exchange_weak(seen, held);) {
        }
    }
};

class Registry {
public:
    Registry() {
        std::lock_guard lock(mu_);
        reset_locked();
    }

    spdlog::logger& get(std::string_view area) {
        std::lock_guard lock(mu_);
        auto it = loggers_.find(area);
        if (it != loggers_.end()) return *it->second;
        auto logger = std::make_shared<spdlog::logger>("vortell." + std::string(area), sinks_);
        logger->set_level(effective_locked(area));
        // Info and above reach the file at once (they are few); debug and trace lines ride
        // along with the next flush.
        logger->flush_on(spdlog::level::info);
        return *loggers_.emplace(std::string(area), std::move(logger)).first->second;
    }

    spdlog::logger& get_async(std::string_view area) {
        std::lock_guard lock(mu_);
        auto it = loggers_.find(area);
        if (it != loggers_.end()) return *it->second;
        if (!pool_) {
            pool_ = std::make_shared<spdlog::details::thread_pool>(
                kAsyncQueue, 1, [] { ::pthread_setname_np(::pthread_self(), "vortell-log"); });
        }
        // A full queue drops its oldest lines rather than make the caller wait.
        auto logger = std::make_shared<spdlog::async_logger>("vortell." + std::string(area), sinks_, pool_,
                                                             spdlog::async_overflow_policy::overrun_oldest);
        logger->set_level(effective_locked(area));
        logger->flush_on(spdlog::level::info);
        return *loggers_.emplace(std::string(area), std::move(logger)).first->second;
    }

    void set(std::string_view area, Level level, Rank rank) {
        std::lock_guard lock(mu_);
        set_locked(area, level, rank);
        refresh_locked();
    }

    Level level_of(std::string_view area) {
        std::lock_guard lock(mu_);
        return effective_locked(area);
    }

    // Re-reads the environment and the marker, then replaces the file output.
    Result<void> init(const InitOptions& options, std::vector<std::string>& bad_entries) {
        std::lock_guard lock(mu_);
        bad_entries = read_environment_locked();
        if (!options.sip_debug_marker.empty()) {
            std::error_code ec;
            if (fs::is_regular_file(options.sip_debug_marker, ec)) {
                set_locked("sip", Level::debug, Rank::sip_debug);
            }
        }
        refresh_locked();
        return open_file_locked(options);
    }

    fs::path file_path() {
        std::lock_guard lock(mu_);
        return file_path_;
    }

    void flush() {
        drain_background();
        std::lock_guard lock(mu_);
        sinks_->flush();
    }

    // Waits for the background writer's queue to empty (bounded: a stuck output must not hold
    // the caller).
    void drain_background() {
        std::shared_ptr<spdlog::details::thread_pool> pool;
        {
            std::lock_guard lock(mu_);
            pool = pool_;
        }
        for (int i = 0; pool && pool->queue_size() > 0 && i < 1000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void reset() {
        std::lock_guard lock(mu_);
        reset_locked();
        refresh_locked();
    }

    void hold_outputs(const std::function<bool()>& work) {
        drain_background();
        // The registry's lock first, as everywhere: the file output is replaced under it.
        std::lock_guard lock(mu_);
        sinks_->hold_while(work, file_sink_, [this]() -> std::shared_ptr<spdlog::sinks::sink> {
            mu_.assert_held();
            return open_sink_locked(file_path_, file_options_);
        }, longest_hold_);
    }

    std::chrono::nanoseconds longest_hold() const { return std::chrono::nanoseconds(longest_hold_.load()); }

    void add_output(std::shared_ptr<spdlog::sinks::sink> sink) {
        std::lock_guard lock(mu_);
        sinks_->add_sink(std::move(sink));
    }
    void remove_output(const std::shared_ptr<spdlog::sinks::sink>& sink) {
        std::lock_guard lock(mu_);
        sinks_->remove_sink(sink);
    }

private:
    // REQUIRES: mu_ is held.
    void reset_locked() {
        mu_.assert_held();
        if (!sinks_) {
            sinks_ = std::make_shared<Outputs>();
            auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
            out->set_pattern(std::string(kPattern));
            sinks_->add_sink(out);
        }
        if (file_sink_) {
            sinks_->remove_sink(file_sink_);
            file_sink_.reset();
        }
        file_path_.clear();
        levels_.clear();
        levels_[""] = {Level::info, Rank::builtin};
        // The SIP stack and the window libraries are chatty at Info.
        for (const char* quiet : {"sip", "gtk", "webkit"}) levels_[quiet] = {Level::warn, Rank::builtin};
        read_environment_locked();
    }

    // REQUIRES: mu_ is held. Returns the VORTELL_LOG entries that were not understood.
    std::vector<std::string> read_environment_locked() {
        mu_.assert_held();
        if (std::getenv("VORTELL_SIP_DEBUG") != nullptr) set_locked("sip", Level::debug, Rank::sip_debug);
        std::vector<std::string> bad;
        if (const char* list = std::getenv("VORTELL_LOG")) bad = apply_locked(list, Rank::environment);
        return bad;
    }

    // REQUIRES: mu_ is held.
    std::vector<std::string> apply_locked(std::string_view list, Rank rank) {
        mu_.assert_held();
        std::vector<std::string> bad;
        for (const auto& [area, level] : parse_list(list, bad)) set_locked(area, level, rank);
        return bad;
    }

    // The same, from outside.
public:
    std::vector<std::string> apply(std::string_view list, Rank rank) {
        std::lock_guard lock(mu_);
        auto bad = apply_locked(list, rank);
        refresh_locked();
        return bad;
    }

private:
    // REQUIRES: mu_ is held.
    void set_locked(std::string_view area, Level level, Rank rank) {
        mu_.assert_held();
        auto it = levels_.find(area);
        if (it == levels_.end()) {
            levels_.emplace(std::string(area), Setting{level, rank});
        } else if (rank >= it->second.rank) {
            it->second = {level, rank};
        }
    }

    // REQUIRES: mu_ is held.
    Level effective_locked(std::string_view area) const {
        mu_.assert_held();
        for (std::string_view prefix = area;;) {
            if (auto it = levels_.find(prefix); it != levels_.end()) return it->second.level;
            if (prefix.empty()) return Level::info;
            const size_t dot = prefix.rfind('.');
            prefix = dot == std::string_view::npos ? std::string_view{} : prefix.substr(0, dot);
        }
    }

    // REQUIRES: mu_ is held.
    void refresh_locked() {
        mu_.assert_held();
        for (auto& [area, logger] : loggers_) logger->set_level(effective_locked(area));
    }

    // REQUIRES: mu_ is held.
    Result<void> open_file_locked(const InitOptions& options) {
        mu_.assert_held();
        std::error_code ec;
        if (!fs::is_directory(options.log_dir, ec)) {
            fs::create_directories(options.log_dir, ec);
            if (ec) {
                return fail(AppError::io(fmt::format("{}: {}", options.log_dir.string(), ec.message())));
            }
            fs::permissions(options.log_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
        const fs::path path = options.log_dir / kFileName;
        std::shared_ptr<spdlog::sinks::sink> sink;
        try {
            sink = make_file_sink(path, options);
        } catch (const spdlog::spdlog_ex& e) {
            return fail(AppError::io(e.what()));
        }
        if (file_sink_) sinks_->remove_sink(file_sink_);
        file_sink_ = std::move(sink);
        sinks_->add_sink(file_sink_);
        file_path_ = path;
        file_options_ = options;
        return {};
    }

    static std::shared_ptr<spdlog::sinks::sink> make_file_sink(const fs::path& path, const InitOptions& options) {
        // Lines are appended through the file's name alone. A file that shares its bytes with
        // another name (a backup made of links) gets a file of its own with the same lines first,
        // or a new one when no copy can be made (the other name keeps them either way), so no
        // line lands in the other file; a link or anything else at the name is never followed.
        switch (regular_file::own_file(path)) {
            case regular_file::Own::missing:
            case regular_file::Own::ours: break;
            case regular_file::Own::shared:
                // A file of the log is at most its rotation size and one line past it.
                if (!regular_file::open_own_copied(path, O_RDONLY, 2 * std::uint64_t{options.max_file_bytes})) {
                    (void)::unlink(path.c_str());
                }
                break;
            case regular_file::Own::foreign:
                throw spdlog::spdlog_ex(path.string() +
                                        ": nu e un fișier al jurnalului (e o legătură sau altceva decât un fișier); "
                                        "nu scriu prin el");
        }
        spdlog::file_event_handlers events;
        // Log lines name calls and (masked) callers: the file is the user's alone.
        events.after_open = [](const spdlog::filename_t&, std::FILE* f) { ::fchmod(::fileno(f), 0600); };
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), options.max_file_bytes,
                                                                           options.max_files, false, events);
        sink->set_pattern(std::string(kPattern));
        return sink;
    }

    // REQUIRES: mu_ is held. The file output opened anew (appending); none when that fails.
    std::shared_ptr<spdlog::sinks::sink> open_sink_locked(const fs::path& path, const InitOptions& options) {
        mu_.assert_held();
        if (path.empty()) return nullptr;
        try {
            return make_file_sink(path, options);
        } catch (const spdlog::spdlog_ex&) {
            return nullptr;
        }
    }

    Mutex mu_;
    std::shared_ptr<Outputs> sinks_;                       // GUARDED_BY(mu_) (the pointer)
    std::shared_ptr<spdlog::sinks::sink> file_sink_;      // GUARDED_BY(mu_)
    fs::path file_path_;                                   // GUARDED_BY(mu_)
    InitOptions file_options_;                             // GUARDED_BY(mu_) what the file was opened with
    std::map<std::string, Setting, std::less<>> levels_;   // GUARDED_BY(mu_)
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;  // GUARDED_BY(mu_)
    std::shared_ptr<spdlog::details::thread_pool> pool_;  // GUARDED_BY(mu_) the background writer
    std::atomic<std::int64_t> longest_hold_{0};           // [ns]
};

// Never destroyed: loggers are used from static destructors and detached threads until the very
// end of the process.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

void report_bad_entries(const std::vector<std::string>& bad) {
    for (const auto& entry : bad) get("log").warn("log: intrare necunoscută în VORTELL_LOG: „{}”", entry);
}

}  // namespace

spdlog::logger& get(std::string_view area) { return registry().get(area); }

spdlog::logger& get_async(std::string_view area) { return registry().get_async(area); }

Result<void> init(const InitOptions& options) {
    std::vector<std::string> bad;
    auto result = registry().init(options, bad);
    report_bad_entries(bad);
    return result;
}

Result<void> init(const std::filesystem::path& log_dir, const std::filesystem::path& sip_debug_marker) {
    InitOptions options;
    options.log_dir = log_dir;
    options.sip_debug_marker = sip_debug_marker;
    return init(options);
}

void set_level(std::string_view area, Level level) { registry().set(area, level, Rank::explicit_call); }

Level level_of(std::string_view area) { return registry().level_of(area); }

std::vector<std::string> apply_levels(std::string_view list) {
    return registry().apply(list, Rank::explicit_call);
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::trace}, {"debug", Level::debug},       {"info", Level::info},
        {"warn", Level::warn},   {"warning", Level::warn},      {"error", Level::err},
        {"critical", Level::critical}, {"off", Level::off},
    };
    for (const auto& [name, level] : kNames) {
        if (lower == name) return level;
    }
    return std::nullopt;
}

std::filesystem::path file_path() { return registry().file_path(); }

void flush() { registry().flush(); }

void while_outputs_held(const std::function<bool()>& work) { registry().hold_outputs(work); }

void test_reset() { registry().reset(); }

std::chrono::nanoseconds test_longest_hold() { return registry().longest_hold(); }

// Lines reach it under the outputs' lock; reading takes its own.
class TestCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    Sink(std::string_view area, std::size_t keep) : prefix_("vortell." + std::string(area)), keep_(keep) {
        set_pattern_(std::string(kPattern));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return {kept_.begin(), kept_.end()};
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        if (!name.starts_with(prefix_) || (name.size() > prefix_.size() && name[prefix_.size()] != '.')) return;
        spdlog::memory_buf_t out;
        formatter_->format(msg, out);
        kept_.emplace_back(out.data(), out.size());
        if (kept_.size() > keep_) kept_.pop_front();
    }
    void flush_() override {}

private:
    const std::string prefix_;
    const std::size_t keep_;
    std::deque<std::string> kept_;
};

TestCapture::TestCapture(std::string_view area, std::size_t keep) : sink_(std::make_shared<Sink>(area, keep)) {
    registry().add_output(sink_);
}

TestCapture::~TestCapture() {
    registry().drain_background();
    registry().remove_output(sink_);
}

std::vector<std::string> TestCapture::lines() const {
    registry().drain_background();
    return sink_->lines();
}

std::size_t TestCapture::count(std::string_view text) const {
    const auto kept = lines();
    return static_cast<std::size_t>(
        std::count_if(kept.begin(), kept.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

}  // namespace vortell::log

auto fmt::formatter<vortell::log::Phone>::format(const vortell::log::Phone& p, format_context& ctx) const
    -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(vortell::util::mask_phone(p.number), ctx);
}
