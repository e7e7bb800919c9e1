// The tunnel program's installer: finds or installs the `cloudflared` executable the controller
// runs.
//
// Which program runs, in this order:
// 1. Ours, in the given folder, when its SHA-256 still equals the digest recorded when it was
//    installed. A changed or unrecorded file is never run: it is downloaded again.
// 2. A "cloudflared" in a folder of PATH, only when the system's package manager installed it
//    (dpkg lists the file) and the user cannot change it: the file and every folder above it
//    belong to root and are not writable by group or others (a root-owned folder with the sticky
//    bit, such as /tmp, counts as safe). Any other PATH program — one in ~/.local/bin, say, which
//    anything running as the user could have put there — is passed over, and the log says why.
// 3. Otherwise the release feed is asked for the asset of this platform (a bare executable,
//    "cloudflared-linux-amd64" on x86-64) and its published SHA-256; without a digest nothing is
//    downloaded. The body is streamed into "<asset>.part" (created 0600 with O_EXCL in the 0700
//    folder) and hashed chunk by chunk; only when the digest matches is exactly that file made
//    0755 and renamed over "cloudflared", after its digest was recorded in "cloudflared.sha256".
//
// Installs are serialised: a second caller waits for the first and then finds its program.
// A download that gets no data for `inactivity` fails; cancelling the awaiting coroutine cancels
// the download (nothing is installed then). A step already running on the blocking pool (the
// check of the installed program, the final rename) cannot be interrupted: the cancelled install
// waits for it and ends after it, so the next install never overlaps it. A failed install leaves
// an installed program as it was; stale ".part" files of an interrupted run are removed before a
// new download.
//
// Threading: `ensure_binary` may be awaited from any runtime thread; file hashing and the final
// steps run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "core/phrase.h"
#include "platform/http/http.h"
#include "platform/runtime/async_mutex.h"
#include "server/tunnel/status.h"

namespace vortell::server::tunnel {

inline constexpr std::string_view kProgramName = "cloudflared";
// Beside the program: the SHA-256 recorded when it was installed (64 hex digits and "\n").
inline constexpr std::string_view kDigestFileName = "cloudflared.sha256";

// The release asset of the platform this was built for.
std::string_view platform_asset();

// The release feed's REST interface: GitHub's, or the test mode's override "cloudflared" of
// VORTELL_TEST_PROVIDER_BASE (core/test_bases: read at start-up, loopback addresses only).
std::string feed_base();

struct InstallerOptions {
    std::string feed_base = tunnel::feed_base();
    std::string asset = std::string(platform_asset());
    // Where a system program is looked for (a PATH value); none: the process's PATH at each call.
    std::optional<std::string> search_path;
    // The package manager's file lists ("<package>.list", one installed path a line).
    std::filesystem::path package_lists = "/var/lib/dpkg/info";
    std::chrono::milliseconds feed_timeout{20'000};
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds inactivity{30'000};
    // A larger download is refused (the program is about 40 MB).
    std::uint64_t max_bytes = std::uint64_t{512} << 20;
    // The room the program's folder (in the data folder) must keep, the data disk's rule
    // (db/room.h), through the application's ports: `room_for_file` with the download's length
    // before a byte is written, when the answer states one; `room_after_file` with the bytes
    // written, before the program takes its name. An error refuses the install (io, its part
    // removed). None: only the disk's own refusals count.
    std::function<Result<void>(const std::filesystem::path& folder, std::uint64_t bytes)> room_for_file;
    std::function<Result<void>(const std::filesystem::path& folder, std::uint64_t written)> room_after_file;
};

// Why an install failed. The reason is kept as a phrase: the tunnel shows it in its status, which
// a window may read again after a language switch.
struct InstallError {
    ErrorCode code = ErrorCode::internal;
    i18n::Phrase reason;
    // An error of another area (a file's): its message as that area wrote it.
    static InstallError from(AppError e) { return {e.code, i18n::Phrase::verbatim(std::move(e.message))}; }
    bool operator==(const InstallError&) const = default;
};
template <class T>
using InstallResult = std::expected<T, InstallError>;

// A fraction from 0.0 to 1.0 of the download; called on the downloading coroutine.
using Progress = std::function<void(float)>;

// Whether `program` (as found on PATH) is a file of the system's package manager, listed in one
// of the "*.list" files of `package_lists`, that the user cannot change (see above). Blocking.
bool system_program(const std::filesystem::path& program, const std::filesystem::path& package_lists);

// Makes `dir` (mode 0700) and writes the configuration handed to the program,
// "cloudflared-quick.yml": one comment line, since a quick tunnel needs no settings. Returns its
// path. Errors: io.
Result<std::filesystem::path> write_quick_config(const std::filesystem::path& dir);

class Installer {
public:
    explicit Installer(boost::asio::thread_pool& blocking, InstallerOptions options = {});

    // The program to run and where it comes from. Errors: network (the feed, the download, a
    // digest that does not match), io (the folder or a file), cancelled.
    boost::asio::awaitable<InstallResult<TunnelProgram>> ensure_binary(platform::http::Client http, std::filesystem::path dir,
                                                                Progress progress);

    const InstallerOptions& options() const { return options_; }

private:
    boost::asio::awaitable<InstallResult<TunnelProgram>> install_locked(platform::http::Client http, std::filesystem::path dir,
                                                                 Progress progress);

    boost::asio::thread_pool& blocking_;
    const InstallerOptions options_;
    runtime::AsyncMutex install_mu_;
};

}  // namespace vortell::server::tunnel
