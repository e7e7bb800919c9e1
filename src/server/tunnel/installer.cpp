#include "server/tunnel/installer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/ascii.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "core/test_bases.h"
#include "core/util.h"
#include "platform/process/process.h"
#include "platform/runtime/error.h"
#include "server/tunnel/log_impl.h"
#include "server/tunnel/texts.h"

namespace vortell::server::tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

// ---- the release feed ----------------------------------------------------------------------

constexpr std::string_view kDefaultFeedBase = "https://api.github.com";
constexpr std::string_view kLatestRelease = "/repos/cloudflare/cloudflared/releases/latest";
constexpr std::size_t kMaxFeedBytes = 4 << 20;

struct ReleaseAsset {
    std::string name;
    std::string browser_download_url;
    std::optional<std::string> digest;  // "sha256:<hex>"
};
constexpr auto json_record(const ReleaseAsset*) {
    return json::record<ReleaseAsset>("ReleaseAsset", json::req("name", &ReleaseAsset::name),
                                      json::req("browser_download_url", &ReleaseAsset::browser_download_url),
                                      json::opt("digest", &ReleaseAsset::digest));
}

struct Release {
    std::vector<ReleaseAsset> assets;
};
constexpr auto json_record(const Release*) {
    return json::record<Release>("Release", json::req("assets", &Release::assets));
}

struct Wanted {
    std::string url;
    std::string sha256;  // lower-case hex
};

template <class... Args>
std::unexpected<InstallError> network(const i18n::Text& text, Args&&... args) {
    return std::unexpected(InstallError{ErrorCode::network, i18n::Phrase(text, std::forward<Args>(args)...)});
}
std::unexpected<InstallError> failed(AppError e) { return std::unexpected(InstallError::from(std::move(e))); }

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

std::string status_text(std::uint16_t status) {
    const auto reason = reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The asset and its digest from the feed's body.
InstallResult<Wanted> pick_asset(std::string_view body, std::string_view asset) {
    auto parsed = json::parse(body);
    if (!parsed) return network(texts::kDownloadFailed, i18n::Phrase(texts::kUnreadableFeed, parsed.error().message));
    auto release = json::read<Release>(*parsed);
    if (!release) return network(texts::kDownloadFailed, i18n::Phrase(texts::kUnreadableFeed, release.error().message));
    for (const auto& a : release->assets) {
        if (a.name != asset) continue;
        // Only the lower-case "sha256:" form is accepted; the hex digits may be of either case.
        if (!a.digest || !a.digest->starts_with("sha256:") || !is_hex64(std::string_view(*a.digest).substr(7)))
            return network(texts::kDownloadFailed, i18n::Phrase(texts::kNoDigest, asset));
        return Wanted{a.browser_download_url, ascii::to_lower(std::string_view(*a.digest).substr(7))};
    }
    return network(texts::kDownloadFailed, i18n::Phrase(texts::kNoAsset, asset));
}

// ---- hashing -------------------------------------------------------------------------------

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &n);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(n * 2);
        for (unsigned int i = 0; i < n; ++i) {
            out.push_back(kHex[md[i] >> 4]);
            out.push_back(kHex[md[i] & 0x0f]);
        }
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string errno_text(int e) { return std::strerror(e); }

// ---- files ---------------------------------------------------------------------------------

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes and reports whether the close succeeded.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io(errno_text(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Creates a file that did not exist (never through a link), readable by us alone.
Result<Fd> create_private(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(AppError::io(fmt::format("{}: {}", path.filename().string(), errno_text(errno))));
    return Fd(fd);
}

// The folder exists as a real folder of ours with mode 0700.
Result<void> make_private_dir(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(AppError::io(fmt::format("{}: {}", partial.string(), errno_text(errno))));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(AppError::io(fmt::format("{}: {}", dir.string(), errno_text(errno))));
    if (!S_ISDIR(st.st_mode)) return fail(AppError::io(fmt::format("{}: {}", dir.string(), errno_text(ENOTDIR))));
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(AppError::io(fmt::format("{}: {}", dir.string(), errno_text(errno))));
    return {};
}

// The private folder, without the ".part" files an interrupted install left.
Result<void> prepare_dir(const fs::path& dir) {
    VT_CHECK(make_private_dir(dir));
    std::error_code ec;
    // Leftovers of an interrupted install: only one install runs at a time, so any is stale.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(kProgramName) && name.ends_with(".part")) {
            if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT)
                return fail(AppError::io(fmt::format("{}: {}", name, errno_text(errno))));
            logger().info("tunel: am șters fișierul rămas {}", name);
        }
    }
    if (ec) return fail(AppError::io(fmt::format("{}: {}", dir.string(), ec.message())));
    return {};
}

enum class Installed { verified, missing, changed };

// Whether the installed program is still the file whose digest was recorded at its install.
Installed check_installed(const fs::path& program, const fs::path& record) {
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0) return Installed::missing;
    if (!S_ISREG(st.st_mode)) return Installed::changed;
    std::string recorded;
    {
        Fd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return Installed::changed;
        char buf[128];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) return Installed::changed;
        recorded.assign(buf, static_cast<std::size_t>(n));
        while (!recorded.empty() && (recorded.back() == '\n' || recorded.back() == '\r')) recorded.pop_back();
    }
    if (!is_hex64(recorded)) return Installed::changed;
    Fd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Installed::changed;
    Sha256 hash;
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Installed::changed;
        if (n == 0) break;
        hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return hash.hex() == ascii::to_lower(recorded) ? Installed::verified : Installed::changed;
}

// The verified download becomes the program: made executable, its digest recorded, renamed over
// the old one, the folder synced. `part` is closed here whatever happens.
Result<void> commit(Fd part, const fs::path& part_path, const fs::path& dir, const std::string& digest) {
    const fs::path program = dir / kProgramName;
    const fs::path record = dir / kDigestFileName;
    const fs::path record_part = dir / (std::string(kDigestFileName) + ".part");
    if (::fsync(part.get()) != 0 || ::fchmod(part.get(), 0755) != 0 || !part.close())
        return fail(AppError::io(fmt::format("{}: {}", part_path.filename().string(), errno_text(errno))));
    {
        // Recorded first: a crash between the two renames leaves a mismatch, which reinstalls.
        auto rec = create_private(record_part);
        if (!rec) return fail(std::move(rec).error());
        VT_CHECK(write_all(rec->get(), digest + "\n"));
        if (::fsync(rec->get()) != 0 || !rec->close()) return fail(AppError::io(errno_text(errno)));
    }
    if (::rename(record_part.c_str(), record.c_str()) != 0) {
        const int e = errno;
        ::unlink(record_part.c_str());
        return fail(AppError::io(fmt::format("{}: {}", kDigestFileName, errno_text(e))));
    }
    if (::rename(part_path.c_str(), program.c_str()) != 0)
        return fail(AppError::io(fmt::format("{}: {}", kProgramName, errno_text(errno))));
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
    return {};
}

// Owned by root and writable by nobody else (a root-owned folder with the sticky bit lets others
// create entries, but never rename or remove root's).
bool root_only(const fs::path& path, bool folder) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_uid != 0) return false;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return folder && (st.st_mode & S_ISVTX) != 0;
}

// A line of some "*.list" file equals one of `names`.
bool listed(const fs::path& lists, const std::vector<std::string>& names) {
    std::error_code ec;
    std::string line;
    for (const auto& entry : fs::directory_iterator(lists, ec)) {
        if (entry.path().extension() != ".list") continue;
        std::ifstream in(entry.path());
        while (std::getline(in, line)) {
            for (const auto& name : names)
                if (line == name) return true;
        }
    }
    return false;
}

}  // namespace

bool system_program(const fs::path& program, const fs::path& package_lists) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(program, ec);
    if (ec || !root_only(resolved, false)) return false;
    for (fs::path dir = resolved.parent_path();; dir = dir.parent_path()) {
        if (!root_only(dir, true)) return false;
        if (dir == dir.root_path()) break;
    }
    // The package lists name the file as it was installed: as found on PATH, resolved, or (on a
    // merged /usr) under /bin rather than /usr/bin.
    std::vector<std::string> names{program.lexically_normal().string(), resolved.string()};
    const std::string r = resolved.string();
    if (r.starts_with("/usr/")) names.push_back(r.substr(4));
    return listed(package_lists, names);
}

Result<fs::path> write_quick_config(const fs::path& dir) {
    static constexpr std::string_view kContent = "# Configurație goală: Vortell pornește un quick tunnel.\n";
    VT_CHECK(make_private_dir(dir));
    const fs::path path = dir / "cloudflared-quick.yml";
    // Replaced, never opened where it is: a second name of another file there keeps its bytes.
    // Only one tunnel runs at a time: a part beside it is what a killed run left.
    (void)regular_file::remove_parts(dir);
    if (auto written = regular_file::write_whole(path, kContent); !written) {
        return fail(regular_file::error_of(path, written.error()));
    }
    return path;
}

std::string_view platform_asset() {
#if defined(__aarch64__)
    return "cloudflared-linux-arm64";
#elif defined(__arm__)
    return "cloudflared-linux-arm";
#elif defined(__i386__)
    return "cloudflared-linux-386";
#else
    return "cloudflared-linux-amd64";
#endif
}

std::string feed_base() {
    std::string base = test_bases::lookup("cloudflared").value_or(std::string(kDefaultFeedBase));
    while (base.ends_with('/')) base.pop_back();
    return base;
}

Installer::Installer(asio::thread_pool& blocking, InstallerOptions options)
    : blocking_(blocking), options_(std::move(options)) {}

namespace {

std::unexpected<InstallError> cancelled_error() {
    return std::unexpected(InstallError{ErrorCode::cancelled, i18n::Phrase(texts::kDownloadCancelled)});
}

// Runs `fn` on the blocking pool and waits for it, deaf to the caller's cancellation.
//
// Why not `runtime::spawn_blocking`: when the awaiting coroutine is cancelled (a stop of the
// tunnel), Asio 1.81 forwards the cancellation to a coroutine spawned on another executor by
// posting to that executor a raw pointer into the caller's cancellation slot. Once the work has
// ended and the caller has gone on, the slot is cleared or reused and the posted emit runs on freed
// memory; and a pool coroutine that does get cancelled after its work returned throws
// operation_aborted on the pool's thread, where nothing catches it and the process terminates.
// With no slot bound, nothing is forwarded. The work cannot be interrupted in any case; a cancelled
// caller meets its cancellation at its next await (operation_aborted, as from any Asio operation).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<runtime::Outcome<R>> run_blocking(asio::thread_pool& pool, F fn) {
    // Named before the co_await: a capturing lambda made inside a co_await expression is
    // destroyed twice by g++ 12.
    auto work = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return std::invoke(fn); };
    auto deaf = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    auto run = asio::co_spawn(pool, std::move(work), std::move(deaf));
    try {
        co_return runtime::Outcome<R>(co_await std::move(run));
    } catch (const boost::system::system_error& e) {
        // Cancelled before the work began: the work did not run.
        if (e.code() == asio::error::operation_aborted) throw;
        co_return runtime::fail(runtime::Errc::failed, e.what());
    } catch (const std::exception& e) {
        co_return runtime::fail(runtime::Errc::failed, e.what());
    }
}

}  // namespace

asio::awaitable<InstallResult<TunnelProgram>> Installer::ensure_binary(http::Client http, fs::path dir, Progress progress) {
    // Once the awaiting coroutine is cancelled, every further co_await throws operation_aborted
    // (Asio's default): that, too, is a cancelled install, and the destructors have cleaned up.
    try {
        auto install = install_locked(std::move(http), std::move(dir), std::move(progress));
        co_return co_await std::move(install);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
    co_return cancelled_error();
}

asio::awaitable<InstallResult<TunnelProgram>> Installer::install_locked(http::Client http, fs::path dir, Progress progress) {
    auto cancelled = [] { return cancelled_error(); };
    auto held = co_await install_mu_.lock();
    if (!held) co_return cancelled();

    // 1. Ours, while it is still the file we installed.
    const fs::path program = dir / kProgramName;
    auto check = [program, record = dir / kDigestFileName] { return check_installed(program, record); };
    auto installed = co_await run_blocking(blocking_, std::move(check));
    if (installed && *installed == Installed::verified) co_return TunnelProgram{program.string(), ProgramSource::verified};

    // 2. The system's own program, when the user cannot change it.
    const char* env_path = std::getenv("PATH");
    const std::string search = options_.search_path.value_or(env_path ? env_path : "");
    if (auto own = platform::process::find_in_path(kProgramName, search);
        own && own->parent_path().lexically_normal() != dir.lexically_normal()) {
        auto trust = [own = *own, lists = options_.package_lists] { return system_program(own, lists); };
        auto trusted = co_await run_blocking(blocking_, std::move(trust));
        if (trusted && *trusted) {
            logger().info("tunel: folosesc {} din PATH (instalat de managerul de pachete al sistemului)", own->string());
            co_return TunnelProgram{own->string(), ProgramSource::system};
        }
        logger().warn("tunel: nu folosesc {} din PATH: nu e un fișier al managerului de pachete pe care utilizatorul "
                      "nu îl poate schimba; folosesc copia verificată",
                      own->string());
    }

    if (installed && *installed == Installed::changed)
        logger().warn("tunel: {} nu mai corespunde amprentei înregistrate la instalare; îl descarc din nou",
                      program.string());

    auto prepared = prepare_dir(dir);
    if (!prepared) co_return failed(std::move(prepared).error());

    // 3. The release feed: the asset and its digest, or nothing is downloaded.
    http::Request feed_req;
    feed_req.url = options_.feed_base + std::string(kLatestRelease);
    feed_req.headers.push_back({"accept", "application/vnd.github+json"});
    feed_req.timeout = options_.feed_timeout;
    auto feed = co_await http.send(std::move(feed_req));
    const auto after_feed = co_await asio::this_coro::cancellation_state;
    if (after_feed.cancelled() != asio::cancellation_type::none) co_return cancelled();
    if (!feed) co_return network(texts::kDownloadFailed, feed.error.message);
    if (feed.response->status() < 200 || feed.response->status() > 299)
        co_return network(texts::kFeedStatus, status_text(feed.response->status()));
    auto body = co_await feed.response->read_all(kMaxFeedBytes);
    if (body.error)
        co_return network(texts::kDownloadFailed, i18n::Phrase(texts::kUnreadableFeed, body.error->message));
    auto wanted = pick_asset(*body.data, options_.asset);
    if (!wanted) co_return std::unexpected(std::move(wanted).error());

    // 4. The download, hashed as it is written.
    logger().info("tunel: descarc {}", wanted->url);
    if (progress) progress(0.0f);
    http::Request get;
    get.url = wanted->url;
    auto sent = co_await http.send(std::move(get));
    const auto after_send = co_await asio::this_coro::cancellation_state;
    if (after_send.cancelled() != asio::cancellation_type::none) co_return cancelled();
    if (!sent) co_return network(texts::kDownloadFailed, sent.error.message);
    auto& res = *sent.response;
    if (res.status() < 200 || res.status() > 299)
        co_return network(texts::kFeedStatus, status_text(res.status()));
    std::optional<std::uint64_t> length;
    if (auto cl = res.header("content-length")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(cl->c_str(), &end, 10);
        if (end != cl->c_str() && *end == '\0' && v > 0) length = v;
    }

    if (length && options_.room_for_file) {
        if (auto room = options_.room_for_file(dir, *length); !room) co_return failed(std::move(room).error());
    }
    const fs::path part_path = dir / (options_.asset + ".part");
    auto part = create_private(part_path);
    if (!part) co_return failed(std::move(part).error());
    // Removes the partial file on every way out but the commit.
    struct Cleanup {
        const fs::path& path;
        bool keep = false;
        ~Cleanup() {
            if (!keep) ::unlink(path.c_str());
        }
    } cleanup{part_path};

    Sha256 hash;
    std::uint64_t written = 0;
    float reported = 0.0f;
    for (;;) {
        auto chunk = co_await res.next_chunk(std::chrono::steady_clock::now() + options_.inactivity);
        const auto after_chunk = co_await asio::this_coro::cancellation_state;
        if (after_chunk.cancelled() != asio::cancellation_type::none) co_return cancelled();
        if (chunk.error) {
            const i18n::Phrase why = chunk.error->kind == http::ErrorKind::timeout
                                         ? i18n::Phrase(texts::kNoData, options_.inactivity.count() / 1000)
                                         : i18n::Phrase::verbatim(chunk.error->message);
            co_return network(texts::kInterrupted, why);
        }
        if (!chunk.data) break;
        written += chunk.data->size();
        if (written > options_.max_bytes)
            co_return network(texts::kInterrupted, i18n::Phrase(texts::kTooLarge, options_.max_bytes >> 20));
        hash.update(*chunk.data);
        auto wrote = write_all(part->get(), *chunk.data);
        if (!wrote) co_return failed(std::move(wrote).error());
        if (length && progress) {
            const float fraction = std::min(1.0f, static_cast<float>(static_cast<double>(written) / static_cast<double>(*length)));
            if (fraction - reported >= 0.01f) {
                reported = fraction;
                progress(fraction);
            }
        }
    }

    // 5. Only the exact bytes that were hashed, and only when they match.
    const std::string digest = hash.hex();
    if (digest != wanted->sha256) co_return network(texts::kDigestMismatch);
    if (options_.room_after_file) {
        if (auto room = options_.room_after_file(dir, written); !room) co_return failed(std::move(room).error());
    }
    auto finish = [fd = std::move(*part), part_path, dir, digest]() mutable {
        return commit(std::move(fd), part_path, dir, digest);
    };
    auto committed = co_await run_blocking(blocking_, std::move(finish));
    if (!committed) co_return failed(AppError::make(ErrorCode::internal, "instalare: " + committed.error().message));
    if (!*committed) co_return failed(std::move(*committed).error());
    cleanup.keep = true;
    if (progress) progress(1.0f);
    logger().info("tunel: cloudflared instalat în {}", program.string());
    co_return TunnelProgram{program.string(), ProgramSource::verified};
}

}  // namespace vortell::server::tunnel
