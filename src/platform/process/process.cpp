/*
 * Starts programs in process groups of their own, tells how they ended, and helps to find them on
 * a path and to cut their output into lines. Child::spawn prepares all memory and pipes, forks,
 * and learns through a report pipe whether the exec worked. The state then lives in an Impl shared
 * by the handle and a running wait: whichever reaps the child first stores the status, and the
 * other finds it there. Once that status is set, the pid may belong to another process, so it is
 * not signalled any more.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vortell::platform::process {

namespace asio = boost::asio;

namespace {

// Call it straight after the failed call: a close in between may change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Sets the limits that are asked for; the values were computed before the fork.
bool apply_limits(const ResourceLimits& limits) {
    if (limits.cpu) {
        // The soft limit is at least one second and the hard one lies one above it, so SIGXCPU
        // comes before SIGKILL: 10 gives 10 and 11, 0 gives 1 and 2.
        const auto soft = static_cast<rlim_t>(std::max<std::int64_t>(limits.cpu->count(), 1));
        const rlimit cpu{soft, soft + 1};
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0) return false;
    }
    if (limits.address_space_bytes) {
        const rlimit as{static_cast<rlim_t>(*limits.address_space_bytes), static_cast<rlim_t>(*limits.address_space_bytes)};
        if (::setrlimit(RLIMIT_AS, &as) != 0) return false;
    }
    if (!limits.core_dumps) {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_CORE, &none) != 0) return false;
    }
    return true;
}

// What the child does between fork and exec: only async-signal-safe calls, on memory prepared
// by the parent. Never returns.
[[noreturn]] void become_program(char* const* argv, int in_fd, int out_fd, int err_fd, int report_fd,
                                 pid_t parent, const ResourceLimits& limits) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone between fork and prctl: then nobody would ever kill us.
    if (::getppid() != parent) ::_exit(127);

    // The signal mask survives fork and exec: without this, a signal blocked in the spawning
    // thread would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // exec resets handled signals, but ignored ones (SIGPIPE...) would stay ignored.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }

    // dup2 clears close-on-exec on the copy, so descriptors 0, 1 and 2 survive the exec although
    // the pipes were opened with O_CLOEXEC.
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || !apply_limits(limits)) {
        const int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    // Every other descriptor closes at exec, whoever opened it and however.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(argv[0], argv);
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

// si_status has two meanings: an exit with 3 gives code = 3, a death by SIGKILL gives signal = 9.
ExitStatus status_of(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
    } else {
        s.signal = info.si_status;
    }
    return s;
}

}  // namespace

struct Child::Impl {
    Impl(asio::any_io_executor ex, pid_t pid_, int pidfd_, int out_fd, int err_fd)
        : pid(pid_), pidfd(ex, pidfd_), out(ex), err(ex) {
        if (out_fd >= 0) out.assign(out_fd);
        if (err_fd >= 0) err.assign(err_fd);
    }

    // The child has exited (or was killed): clear what is left of its group while the zombie
    // still holds the group id, then reap it. False when it has not exited yet.
    bool reap(bool block) {
        if (status) return true;
        if (!block) {
            // With WNOHANG, waitid also returns 0 while the child still runs; si_pid, zeroed here,
            // then stays 0 and tells the cases apart. WNOWAIT leaves the zombie for the waitid
            // below.
            siginfo_t probe{};
            if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &probe, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                probe.si_pid == 0)
                return false;
        }
        ::kill(-pid, SIGKILL);
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        // When waitid fails, the real ending is unknown and SIGKILL is recorded. The status must
        // be set in any case, since it is what stops later signals to this pid.
        status = rc == 0 ? status_of(info) : ExitStatus{std::nullopt, SIGKILL};
        return true;
    }

    void terminate() {
        // Reap before closing, as reap needs the pidfd. The close then cancels a pending wait,
        // which resumes, finds the status and returns it.
        if (!status && pidfd.is_open()) reap(true);
        boost::system::error_code ignored;
        pidfd.close(ignored);
        out.close(ignored);
        err.close(ignored);
    }

    pid_t pid;
    asio::posix::stream_descriptor pidfd;
    asio::posix::stream_descriptor out;
    asio::posix::stream_descriptor err;
    std::optional<ExitStatus> status;
};

std::expected<Child, std::error_code> Child::spawn(asio::any_io_executor ex, const SpawnOptions& options) {
    // Everything the child touches is built here, before the fork.
    std::vector<std::string> words;
    words.reserve(options.args.size() + 1);
    words.push_back(options.program.string());
    for (const auto& a : options.args) words.push_back(a);
    // The pointers lead into the strings of words, so words must not change from here until the
    // exec. Program /bin/ls with -l gives two words and three pointers, the last one null, where
    // execv stops.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return std::unexpected(last_error());
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int report[2] = {-1, -1};
    // Works at any stage of the setup, because ends not opened yet are still -1.
    auto close_all = [&] {
        close_fd(null_fd);
        for (int* p : {out, err, report}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if ((options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
        const auto e = last_error();
        close_all();
        return std::unexpected(e);
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const auto e = last_error();
        close_all();
        return std::unexpected(e);
    }
    if (pid == 0) {
        become_program(argv.data(), options.stdin_fd >= 0 ? options.stdin_fd : null_fd,
                       options.capture_stdout ? out[1] : null_fd, options.capture_stderr ? err[1] : null_fd, report[1],
                       parent, options.limits);
    }

    // Also from this side, so that a kill of the group cannot miss a child that has not run yet.
    ::setpgid(pid, pid);
    // The child has its own copies. A write end kept open here would hide the end of stream: the
    // read below would never return after a successful exec, and a reader of the output would not
    // see its end.
    close_fd(null_fd);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(report[1]);

    // End of stream: the exec succeeded; four bytes: the errno of the failed exec.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        close_fd(out[0]);
        close_fd(err[0]);
        return std::unexpected(std::error_code(child_errno, std::system_category()));
    }

    // Through the system call: glibc 2.36 declares the wrapper without C linkage for C++.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a pidfd the child could not be awaited, so the program, already running, is
        // killed with its group and reaped.
        const auto e = last_error();
        ::kill(-pid, SIGKILL);
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        close_fd(out[0]);
        close_fd(err[0]);
        return std::unexpected(e);
    }
    return Child(std::make_shared<Impl>(std::move(ex), pid, pidfd, out[0], err[0]));
}

Child::Child(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->terminate();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child() {
    // Called explicitly, since a pending wait may hold the Impl beyond this point, and releasing
    // an Impl kills nothing by itself.
    if (impl_) impl_->terminate();
}

pid_t Child::pid() const { return impl_->pid; }

asio::posix::stream_descriptor Child::take_stdout() { return std::move(impl_->out); }
asio::posix::stream_descriptor Child::take_stderr() { return std::move(impl_->err); }

std::optional<ExitStatus> Child::exit_status() const { return impl_->status; }

void Child::kill() {
    if (impl_ && !impl_->status) ::kill(-impl_->pid, SIGKILL);
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait_for(std::shared_ptr<Impl> impl) {
    for (;;) {
        if (impl->status) co_return *impl->status;
        if (!impl->pidfd.is_open()) co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
        auto [ec] = co_await impl->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
        // Checked again before ec: terminate may have reaped the child during the wait, and then
        // its status counts, not the cancelled wait.
        if (impl->status) co_return *impl->status;
        if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
        impl->reap(false);
    }
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() { return wait_for(impl_); }

asio::awaitable<void> read_lines(asio::posix::stream_descriptor pipe, std::size_t max_line,
                                 std::function<bool(std::string)> on_line) {
    if (!pipe.is_open()) co_return;
    // A limit of 0 would keep the piece loop below from advancing.
    max_line = std::max<std::size_t>(max_line, 1);
    std::string pending;
    char chunk[8192];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        pending.append(chunk, n);
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            std::size_t end = nl;
            if (end > start && pending[end - 1] == '\r') --end;
            // A line longer than the limit goes in pieces even when its end is already here.
            for (std::size_t at = start; at < end; at += max_line) {
                if (!on_line(pending.substr(at, std::min(max_line, end - at)))) co_return;
            }
            // An empty line makes the loop above run zero times, so it needs a call of its own.
            if (end == start && !on_line(std::string())) co_return;
            start = nl + 1;
        }
        pending.erase(0, start);
        // Keeps an endless line from filling memory. With max_line 4, abcdefghij gives abcd and
        // efgh now, and ij waits for more bytes.
        while (pending.size() >= max_line) {
            if (!on_line(pending.substr(0, max_line))) co_return;
            pending.erase(0, max_line);
        }
    }
    if (!pending.empty()) on_line(std::move(pending));
}

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    while (!search_path.empty()) {
        const auto colon = search_path.find(':');
        const std::string_view dir = search_path.substr(0, colon);
        // Without a colon this was the last entry, and the empty rest ends the loop. For
        // /usr/bin::bin:/bin only /usr/bin and /bin are tried.
        search_path = colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        struct stat st {};
        // S_ISREG is needed because access also grants X_OK on folders that may be entered; stat
        // follows links, so a link to a program counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace vortell::platform::process
