// The process-wide update state and the tasks that drive it: the timer (first check 30 s after
// start, then every six hours), one check of the feed, the download of a newer release into the
// update cache folder, and the install once no call is in progress, followed by a restart into
// the new version.
//
//   auto updates = Updates::create(options, ports, rt.executor());
//   updates->start();                       // clears the cache, starts the timer (when enabled)
//   co_await updates->check(true);          // update_check
//   updates->request_install();             // update_install: download, wait for calls, install
//
// Contracts:
// - `Machine` (machine.h) sits behind `machine_mu_`, held for one transition or one status copy
//   only; the pending release behind `pending_mu_`; the two are never held together. Every
//   change is followed by `ports.emit` with the new status (progress and waiting only when they
//   changed).
// - At most one download or install task runs (`busy_`, taken with an atomic exchange).
// - The install closes the call gate only when no call is live or starting, and reopens it on
//   every path except a restart that happens. A restart that was asked for but has not taken the
//   process down after `restart_grace` (120 s) reopens the gate and shows the error, so a failed
//   restart never blocks calls or updates for good.
// - Only a release newer than the running version by semantic order is downloaded or installed,
//   and its signature's trusted comment must name its version (minisign.h).
// - The package is saved in the update cache folder; when that folder cannot be made, in a
//   private folder made with mkdtemp in the system's temporary folder, never at a predictable
//   path. The whole cache folder is cleared at start-up.
// - Nothing here elevates privileges: when the running program is not inside the user's own
//   install folder (install_folder.h), or the build carries a package kind, `self_install` is
//   false and the screens send the user to the download page.
//
// Threading: every method may be called from any runtime thread; the tasks run on the executor
// given to `create`, file work on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/http/http.h"
#include "platform/runtime/clock.h"
#include "update/feed.h"
#include "update/install_folder.h"
#include "update/machine.h"

namespace vortell::update {

// The maker's download page (for builds that do not install their own updates).
inline constexpr std::string_view kDownloadPage = "https://vortell.ro/descarcare";

struct UpdatesOptions {
    std::string version;      // the running version
    nlohmann::json packaged;  // the packaged configuration (config.h)
    bool self_install = false;
    std::string download_page = std::string(kDownloadPage);
    std::filesystem::path cache_dir;       // <cache>/updates
    std::filesystem::path restart_marker;  // <data>/update-restart
    InstallFolder folder;
    std::filesystem::path running_exe;  // /proc/self/exe
    FeedOptions feed;
    std::chrono::milliseconds first_check{30'000};
    std::chrono::milliseconds check_every{21'600'000};
    std::chrono::milliseconds check_timeout{50'000};
    std::chrono::milliseconds download_timeout{3'600'000};
    std::chrono::milliseconds poll_calls{2'000};
    std::chrono::milliseconds restart_grace{120'000};
};

struct UpdatePorts {
    std::optional<platform::http::Client> http;  // required
    runtime::Clock* clock = &runtime::system_clock();
    boost::asio::thread_pool* blocking = nullptr;
    std::function<void(const UpdateStatus&)> emit;
    // The call gate: none when it closed (no call live or starting), else the number of calls.
    std::function<std::optional<std::uint32_t>()> try_close_calls;
    std::function<void()> reopen_calls;
    // Asks the shell to quit and start the launcher of the install folder; an error when that
    // cannot even begin.
    std::function<Result<void>()> restart;
    // Milliseconds since the Unix epoch (0 before it).
    std::function<std::int64_t()> now_ms;
    // Whether a file of `bytes` may be written into `folder`: the room the data disk keeps
    // (db/room.h), asked before the package is saved and before each file of it is unpacked; an
    // error refuses it. None: only the disk's own refusals count.
    RoomForFile room_for_file;
};

// Whether this process updates itself: a build without a package kind whose program runs from
// the user's install folder.
bool decide_self_install(std::string_view package_kind, const InstallFolder& folder,
                         const std::filesystem::path& running_exe);

// "vortell-{version}.update" with every character but ASCII letters, digits, ".", "-" and "+"
// removed from the version.
std::string package_file_name(std::string_view version);

class Updates : public std::enable_shared_from_this<Updates> {
public:
    static std::shared_ptr<Updates> create(UpdatesOptions options, UpdatePorts ports, boost::asio::any_io_executor ex);

    bool configured() const { return configured_; }
    UpdateStatus status() const;

    // Start-up: logs whether updates are on; when they are, clears the cache folder and starts
    // the timer.
    void start();
    // One check; the status after it. `report`: a failure shows as "error" (the command), else
    // the phase goes back to where it was (the timer).
    boost::asio::awaitable<UpdateStatus> check(bool report);
    // `update_install`: invalid_input when updates are not configured.
    Result<UpdateStatus> request_install();
    // `update_later`.
    UpdateStatus later();

    // Where the package of `version` is saved (tests).
    std::filesystem::path package_path(std::string_view version) const;

private:
    struct Pending {
        Release release;
        std::optional<std::filesystem::path> path;
    };

    Updates(UpdatesOptions options, UpdatePorts ports, boost::asio::any_io_executor ex);

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(machine_mu_);
        return f(machine_);
    }
    void emit();
    void follow(Next next);
    boost::asio::awaitable<void> timer_loop();
    boost::asio::awaitable<void> download_task();
    boost::asio::awaitable<void> install_task();
    // Reopens the gate, removes the marker and the package, shows `message`.
    void install_failed(const i18n::Phrase& message);
    void end_task();
    Result<std::filesystem::path> save(std::string_view version, const std::string& bytes);
    std::filesystem::path cache_dir() const;
    std::int64_t now_ms() const;

    const UpdatesOptions options_;
    UpdatePorts ports_;
    boost::asio::any_io_executor ex_;
    bool configured_ = false;
    std::optional<PublicKey> key_;
    std::optional<std::string> feed_url_;
    std::optional<Version> current_;

    mutable std::mutex machine_mu_;
    Machine machine_;  // GUARDED_BY(machine_mu_)
    mutable std::mutex pending_mu_;
    std::optional<Pending> pending_;  // GUARDED_BY(pending_mu_)
    // Set once the cache folder could not be made: the private temporary folder used instead.
    mutable std::mutex cache_mu_;
    std::optional<std::filesystem::path> temp_cache_;  // GUARDED_BY(cache_mu_)
    std::atomic<bool> busy_{false};
};

}  // namespace vortell::update
