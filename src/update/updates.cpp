/*
 * Runs the updater: looks for a release, downloads and verifies its package, waits for calls to
 * end, installs and restarts. The machine decides what comes next; check, request_install and the
 * end of a download hand its answer to follow, which starts download_task or install_task on the
 * executor, and changes go out through emit. The release and its file live in pending_ behind
 * their own mutex and are copied out before a task awaits anything. busy_ lets one download or
 * install run at a time. The object must be owned by a shared_ptr, since the coroutines hold one
 * to keep it alive.
 */
#include "update/updates.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/i18n.h"
#include "core/regular_file.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/timeout.h"
#include "update/config.h"
#include "update/log_impl.h"
#include "update/minisign.h"
#include "update/texts.h"

namespace vortell::update {

spdlog::logger& logger() { return log::get("update"); }

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Writes `bytes` to `path` (0600), replacing a file of that name: a new file beside it renamed
// over it, so nothing that stood at the name (a second name of another file, a link) is written.
Result<void> write_private(const fs::path& path, std::string_view bytes) {
    if (auto written = regular_file::write_whole(path, bytes); !written) {
        return fail(regular_file::error_of(path, written.error()));
    }
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(AppError::io(path.string() + ": " + std::strerror(errno)));
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set bad, so this catches a read that broke off midway.
    if (in.bad()) return fail(AppError::io(path.string() + ": citire eșuată"));
    return out;
}

UpdateInfo info_of(const Release& r) { return UpdateInfo{r.version, r.notes, r.date}; }

}  // namespace

// When either condition fails, the machine stops at available: it then asks for no download and
// ignores install requests, and the user is left with the download page.
bool decide_self_install(std::string_view package_kind, const InstallFolder& folder, const fs::path& running_exe) {
    return package_kind.empty() && folder.runs(running_exe);
}

std::string package_file_name(std::string_view version) {
    std::string out = "vortell-";
    // The slash is among the dropped characters, so a version cannot lead to another folder:
    // "../1.4" becomes "vortell-..1.4.update".
    for (char c : version) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                          c == '-' || c == '+';
        if (keep) out += c;
    }
    return out + ".update";
}

std::shared_ptr<Updates> Updates::create(UpdatesOptions options, UpdatePorts ports, asio::any_io_executor ex) {
    return std::shared_ptr<Updates>(new Updates(std::move(options), std::move(ports), std::move(ex)));
}

Updates::Updates(UpdatesOptions options, UpdatePorts ports, asio::any_io_executor ex)
    : options_(std::move(options)), ports_(std::move(ports)), ex_(std::move(ex)),
      machine_(options_.version, false, false, "") {
    configured_ = configured_in(options_.packaged);
    if (configured_) {
        const auto& updater = options_.packaged["plugins"]["updater"];
        key_ = parse_packaged_key(updater["pubkey"].get<std::string>());
        feed_url_ = feed_address(updater);
        current_ = parse_version(options_.version);
        // A key text of the right shape that is not a minisign Ed25519 key, or a running
        // version that cannot be ordered, cannot verify or compare anything: updates stay off.
        if (!key_ || !current_) configured_ = false;
    }
    // Replaces the disabled machine made in the initialiser list, because whether updates are
    // configured is known only now.
    machine_ = Machine(options_.version, configured_, options_.self_install, options_.download_page);
}

UpdateStatus Updates::status() const {
    std::lock_guard lock(machine_mu_);
    return machine_.status();
}

// status() has released its lock by the time the port runs, so the port may ask for the status
// itself.
void Updates::emit() {
    if (ports_.emit) ports_.emit(status());
}

std::int64_t Updates::now_ms() const {
    if (ports_.now_ms) return ports_.now_ms();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 gives a negative count, which becomes 0.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

fs::path Updates::cache_dir() const {
    std::lock_guard lock(cache_mu_);
    // Once save has had to fall back to a temporary folder, later packages go there too.
    return temp_cache_ ? *temp_cache_ : options_.cache_dir;
}

fs::path Updates::package_path(std::string_view version) const { return cache_dir() / package_file_name(version); }

void Updates::start() {
    if (!configured_) {
        logger().info("actualizări: dezactivate (fără cheie publică în plugins.updater)");
        return;
    }
    logger().info("actualizări: active (instalare automată: {})", options_.self_install ? "da" : "nu, pagina de descărcare");
    std::error_code ec;
    // A download is remembered in memory alone, so nothing in pending_ points to files left by an
    // earlier run. Clearing comes before the timer starts, so the timed checks cannot lose a file
    // to it.
    if (fs::exists(options_.cache_dir, ec)) {
        fs::remove_all(options_.cache_dir, ec);
        if (ec) logger().warn("actualizări: nu am putut curăța {}: {}", options_.cache_dir.string(), ec.message());
    }
    asio::co_spawn(ex_, timer_loop(), asio::detached);
}

asio::awaitable<void> Updates::timer_loop() {
    // Keeps the object alive while the loop runs, and the loop has no exit of its own.
    auto self = shared_from_this();
    co_await ports_.clock->sleep_for(options_.first_check);
    while (true) {
        (void)co_await check(false);
        // The pause counts from the end of the check, and a failed check is not retried sooner.
        co_await ports_.clock->sleep_for(options_.check_every);
    }
}

asio::awaitable<UpdateStatus> Updates::check(bool report) {
    auto self = shared_from_this();
    if (!configured_) co_return status();
    // Entering the checking phase also keeps two checks from overlapping, since check_started
    // refuses the second.
    if (!with([](Machine& m) { return m.check_started(); })) co_return status();
    emit();

    CheckResult result;
    auto fetching = fetch_release(*ports_.http, *feed_url_, *current_, options_.feed);
    // The result has two layers: the outer one is empty on a timeout, the inner one is the feed's
    // own outcome. A timeout is turned into an http failure below, so one branch handles both.
    auto fetched = co_await runtime::within(std::optional<runtime::Clock::duration>(options_.check_timeout),
                                            std::move(fetching), *ports_.clock);
    Outcome<std::optional<Release>> outcome =
        fetched ? std::move(*fetched) : Outcome<std::optional<Release>>(failure(FailureKind::http, "timeout"));
    if (!outcome) {
        logger().warn("actualizări: verificarea nu a reușit: {}", outcome.error().text);
        result.kind = CheckResult::Kind::failed;
        result.message = explain(outcome.error());
    } else if (!*outcome) {
        logger().info("actualizări: aplicația e la zi");
        result.kind = CheckResult::Kind::none_newer;
    } else {
        Release r = std::move(**outcome);
        logger().info("actualizări: versiunea {} e disponibilă (acum {})", r.version, options_.version);
        result.kind = CheckResult::Kind::found;
        // Taken now because r may be moved into pending_ below.
        result.release = info_of(r);
        bool replaced = false;
        {
            std::lock_guard lock(pending_mu_);
            std::error_code ec;
            // The file itself must still exist: if the cache was emptied from outside, the release
            // counts as replaced and is downloaded again.
            const bool same = pending_ && pending_->release.version == r.version && pending_->path &&
                              fs::exists(*pending_->path, ec);
            if (!same) {
                if (pending_ && pending_->path) fs::remove(*pending_->path, ec);
                pending_ = Pending{std::move(r), std::nullopt};
                replaced = true;
            }
        }
        // Has to come before check_finished, which with the flag still set would answer ready for
        // a file that is gone.
        if (replaced) with([](Machine& m) { m.forget_download(); });
    }
    const auto now = now_ms();
    const Next next = with([&](Machine& m) { return m.check_finished(result, report, now); });
    emit();
    follow(next);
    co_return status();
}

Result<UpdateStatus> Updates::request_install() {
    if (!configured_) return fail(AppError::invalid(texts::kNotConfigured.str()));
    // Does not wait for the download or the install: the returned status is that of the moment,
    // and later results arrive through emit.
    const Next next = with([](Machine& m) { return m.install_requested(); });
    emit();
    follow(next);
    return status();
}

// An install_task that is waiting for calls notices the withdrawn request at its next poll and
// ends.
UpdateStatus Updates::later() {
    with([](Machine& m) { m.later(); });
    emit();
    return status();
}

void Updates::follow(Next next) {
    if (next == Next::nothing) return;
    auto self = shared_from_this();
    if (next == Next::download) {
        asio::co_spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->download_task(); }, asio::detached);
    } else {
        asio::co_spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->install_task(); }, asio::detached);
    }
}

void Updates::end_task() {
    // Cleared before the event, so a listener that answers it with a new request finds the way
    // free.
    busy_.store(false);
    emit();
}

Result<fs::path> Updates::save(std::string_view version, const std::string& bytes) {
    std::error_code ec;
    fs::path dir = cache_dir();
    fs::create_directories(dir, ec);
    if (ec) {
        // The per-user cache cannot be used: a private folder of our own in the temporary folder,
        // made with mkdtemp (mode 0700, a name nobody can guess or take first).
        std::string tmpl = (fs::temp_directory_path(ec) / "vortell-updates-XXXXXX").string();
        // mkdtemp replaces the six X in tmpl itself, which afterwards holds the real path.
        if (::mkdtemp(tmpl.data()) == nullptr) return fail(AppError::io(std::string("mkdtemp: ") + std::strerror(errno)));
        logger().warn("actualizări: dosarul de cache nu se poate folosi; folosesc {}", tmpl);
        std::lock_guard lock(cache_mu_);
        temp_cache_ = tmpl;
        dir = tmpl;
    } else {
        ::chmod(dir.c_str(), 0700);
    }
    const auto path = dir / package_file_name(version);
    // Asked before anything is written and for the folder really chosen, as the fallback may lie
    // on another disk.
    if (ports_.room_for_file) VT_CHECK(ports_.room_for_file(dir, bytes.size()));
    VT_CHECK(write_private(path, bytes));
    return path;
}

asio::awaitable<void> Updates::download_task() {
    auto self = shared_from_this();
    // exchange sets the flag and returns its old value in one step, so of two tasks started
    // together just one goes on.
    if (busy_.exchange(true)) co_return;
    std::optional<Release> release;
    {
        std::lock_guard lock(pending_mu_);
        if (pending_) release = pending_->release;
    }
    if (!release) {
        busy_.store(false);
        co_return;
    }
    with([](Machine& m) { m.download_started(); });
    emit();

    // Runs as the data arrives, but sends an event only when the machine says that the shown
    // progress changed.
    auto on_chunk = [this](std::uint64_t done, std::optional<std::uint64_t> total) {
        if (with([&](Machine& m) { return m.download_progress(done, total); })) emit();
    };
    std::optional<i18n::Phrase> message;
    auto downloading = download_package(*ports_.http, *release, *key_, on_chunk, options_.feed);
    auto got = co_await runtime::within(std::optional<runtime::Clock::duration>(options_.download_timeout),
                                        std::move(downloading), *ports_.clock);
    if (!got) {
        logger().warn("actualizări: descărcarea a durat prea mult");
        message = explain(Failure{FailureKind::http, "timeout"});
    } else if (!*got) {
        logger().warn("actualizări: descărcarea nu a reușit: {}", got->error().text);
        message = explain(got->error());
    } else {
        auto bytes = std::move(**got);
        const std::string version = release->version;
        // bytes is captured by reference: it lives in this coroutine's frame, which stays
        // suspended until save has returned.
        auto saving = runtime::spawn_blocking(*ports_.blocking, [this, version, &bytes] { return save(version, bytes); });
        auto saved = co_await std::move(saving);
        // The outer layer says whether the pool completed the job, the inner one is save's own
        // result; both become one Result.
        Result<fs::path> path = saved ? std::move(*saved) : Result<fs::path>(fail(AppError::io(saved.error().message)));
        if (!path) {
            logger().warn("actualizări: nu am putut salva kitul: {}", path.error().message);
            message = i18n::Phrase(texts::kSaveFailed, path.error().said());
        } else {
            logger().info("actualizări: versiunea {} descărcată și verificată", version);
            std::lock_guard lock(pending_mu_);
            // The path is recorded only if the pending release is still the downloaded one, so a
            // file of 1.4.0 is not tied to 1.5.0.
            if (pending_ && pending_->release.version == version) pending_->path = *path;
        }
    }
    const Next next = with([&](Machine& m) { return m.download_finished(message); });
    // Must precede follow: install_task begins by taking busy_ and would end at once if it were
    // still set.
    busy_.store(false);
    emit();
    if (!message) follow(next);
}

// Undoes what install_task set up: calls are let in again, the restart marker goes, the machine
// shows the message and the package is deleted, so another try begins with a fresh download. It
// also ends the task, so callers just return after it.
void Updates::install_failed(const i18n::Phrase& message) {
    if (ports_.reopen_calls) ports_.reopen_calls();
    std::error_code ec;
    fs::remove(options_.restart_marker, ec);
    with([&](Machine& m) { m.install_failed(message); });
    {
        std::lock_guard lock(pending_mu_);
        if (pending_ && pending_->path) {
            fs::remove(*pending_->path, ec);
            pending_->path.reset();
        }
    }
    end_task();
}

asio::awaitable<void> Updates::install_task() {
    auto self = shared_from_this();
    if (busy_.exchange(true)) co_return;

    // 1. Wait until no call is live or starting; the gate then refuses new calls.
    while (true) {
        // later() can withdraw the request during the pause between two polls.
        if (!with([](Machine& m) { return m.status().install_requested; })) {
            end_task();
            co_return;
        }
        // No value means the gate is now closed; a number is the count of calls still in the way.
        // Without this port nothing is waited for.
        const auto busy = ports_.try_close_calls ? ports_.try_close_calls() : std::nullopt;
        if (busy) {
            if (with([&](Machine& m) { return m.calls_in_progress(*busy); })) {
                logger().info("actualizări: instalarea așteaptă sfârșitul apelurilor ({})", *busy);
                emit();
            }
            co_await ports_.clock->sleep_for(options_.poll_calls);
            continue;
        }
        // Asked again because later() can come between the first look and the closing of the gate.
        // The gate must then be opened here, as install_failed does not run on this path.
        if (!with([](Machine& m) { return m.status().install_requested; })) {
            if (ports_.reopen_calls) ports_.reopen_calls();
            end_task();
            co_return;
        }
        break;
    }

    // 2. Install.
    with([](Machine& m) { m.install_began(); });
    emit();
    std::optional<Pending> pending;
    {
        std::lock_guard lock(pending_mu_);
        pending = pending_;
    }
    {
        // Written before the install and removed again by install_failed. Failing to write it is
        // logged and does not stop the install.
        auto marked = write_private(options_.restart_marker, "1");
        if (!marked) logger().warn("actualizări: semnul de repornire: {}", marked.error().message);
    }
    if (!pending || !pending->path) {
        install_failed(i18n::Phrase(texts::kPackageMissing));
        co_return;
    }
    logger().info("actualizări: instalez versiunea {}", pending->release.version);
    // Runs on the blocking pool; no value means success, a phrase is the reason to show. pending
    // is a copy, so later changes to pending_ do not reach it.
    auto work = [this, pending]() -> std::optional<i18n::Phrase> {
        auto bytes = read_file(*pending->path);
        if (!bytes) return i18n::Phrase(texts::kPackageUnreadable, bytes.error().said());
        // Checked again from the saved file: what is unpacked is exactly what was verified.
        const auto& r = pending->release;
        // An equal version is refused too: 1.4.0 pending against 1.4.0 running compares as 0. The
        // log tells this case from a bad signature, which shows the user the same text.
        if (!current_ || compare(r.parsed, *current_) <= 0) {
            logger().error("actualizări: instalarea nu a reușit: {} nu e mai nouă decât {}", r.version, options_.version);
            return i18n::Phrase(texts::kBadSignature);
        }
        if (auto ok = verify(*key_, r.signature, *bytes, r.version); !ok) {
            logger().error("actualizări: instalarea nu a reușit: {}", ok.error().text);
            return i18n::Phrase(texts::kBadSignature);
        }
        auto installed = install_package(options_.folder, r.version, *bytes, ports_.room_for_file);
        if (!installed) {
            logger().error("actualizări: instalarea nu a reușit: {}", installed.error().message);
            return i18n::Phrase(texts::kOther, installed.error().said());
        }
        // Comes after the new version was made current, and spares the running program's folder,
        // which is in use until the restart.
        remove_old_versions(options_.folder, options_.running_exe.parent_path());
        return std::nullopt;
    };
    auto installing = runtime::spawn_blocking(*ports_.blocking, std::move(work));
    auto done = co_await std::move(installing);
    // The job itself did not complete, as opposed to the install reporting a reason below. The
    // message has no translations, hence verbatim.
    if (!done) {
        install_failed(i18n::Phrase::verbatim(done.error().message));
        co_return;
    }
    if (*done) {
        install_failed(**done);
        co_return;
    }

    // 3. Restart into the new version. The gate stays closed and the phase "installing" while
    // the application goes down; if it is still here after the grace period, the restart failed.
    logger().info("actualizări: instalată; repornesc");
    // Success here means that the restart was accepted, not that it has happened, which is why a
    // wait follows.
    auto restarted = ports_.restart ? ports_.restart() : fail(AppError::internal("no restart"));
    if (!restarted) {
        logger().error("actualizări: repornirea nu a reușit: {}", restarted.error().message);
        install_failed(i18n::Phrase(texts::kRestartFailed, restarted.error().said()));
        co_return;
    }
    // busy_ stays set during the pause, so no other download or install can start meanwhile.
    co_await ports_.clock->sleep_for(options_.restart_grace);
    logger().error("actualizări: aplicația nu a repornit în {} s; redeschid apelurile",
                   std::chrono::duration_cast<std::chrono::seconds>(options_.restart_grace).count());
    // The new version remains current on disk; what ends here is the attempt to hand over to it.
    install_failed(i18n::Phrase(texts::kRestartFailed, i18n::Phrase(texts::kRestartTimedOut)));
}

}  // namespace vortell::update
