/*
 * Runs a reader program as a child over a document held in memory and gathers its output within
 * limits. Two pipe readers, a wait for the exit and a timer run on one private io_context and fill
 * a shared ReaderRun; they all run on the calling thread, so it needs no lock. A limit kills the
 * child, its exit cancels the timer, and the run returns once no work is left. The caller makes
 * the descriptor first and still owns it afterwards.
 */
#include "knowledge/reader_process.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vortell::knowledge::detail {

namespace {

namespace asio = boost::asio;
namespace process = platform::process;

// Standard error kept for the description (readers repeat themselves on damaged files).
constexpr std::size_t kMaxErrorBytes = 64 * 1024;

// Reads `pipe` to its end into `into`; past `cap` bytes it stops reading and calls `over`.
asio::awaitable<void> drain_pipe(asio::posix::stream_descriptor pipe, std::string& into, std::size_t cap,
                                 std::function<void()> over) {
    if (!pipe.is_open()) co_return;
    char chunk[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // `into` never grows past `cap`, so the subtraction can't wrap. With a cap of 65536, 60000
        // bytes held and 16384 read, 5536 are kept. Output of exactly `cap` bytes isn't over.
        if (into.size() + n > cap) {
            into.append(chunk, cap - into.size());
            over();
            co_return;
        }
        into.append(chunk, n);
    }
}

}  // namespace

int document_fd(std::string_view bytes) {
    const int fd = ::memfd_create("vortell-document", MFD_CLOEXEC);
    if (fd < 0) return -1;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, and pdf builds its message from it.
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    // The child shares this offset; left at the end, it would read an empty document.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

ReaderRun run_reader(const std::filesystem::path& program, std::vector<std::string> args, int doc_fd,
                     const ReaderLimits& limits, std::optional<std::vector<std::string>> environment) {
    ReaderRun run;
    asio::io_context io;
    process::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdin_fd = doc_fd;
    options.environment = std::move(environment);
    options.limits = {.cpu = limits.cpu, .address_space_bytes = limits.address_space_bytes, .core_dumps = false};
    auto spawned = process::Child::spawn(io.get_executor(), options);
    // Reported as an ordinary non-zero exit, so pdf shows this text as its description.
    if (!spawned) {
        run.errors = program.filename().string() + ": " + spawned.error().message();
        run.status = process::ExitStatus{127, std::nullopt};
        return run;
    }
    auto child = std::move(*spawned);

    asio::steady_timer wall(io, limits.wall);
    auto stop = [&](const char* why) {
        // The first limit hit keeps its name if another follows.
        if (run.limit_hit.empty()) run.limit_hit = why;
        child.kill();
    };
    // A cancelled timer arrives with an error code and must not count as a timeout.
    wall.async_wait([&](boost::system::error_code ec) {
        if (!ec) stop("timp");
    });
    auto over_text = [&] { stop("text"); };
    auto over_errors = [] {};  // the tail of a long error stream is simply not kept
    asio::co_spawn(io, drain_pipe(child.take_stdout(), run.text, limits.max_output_bytes, over_text), asio::detached);
    asio::co_spawn(io, drain_pipe(child.take_stderr(), run.errors, kMaxErrorBytes, over_errors), asio::detached);
    // The closure needs a name: the coroutine reaches its captures through it until io.run()
    // returns.
    auto waiter = [&]() -> asio::awaitable<void> {
        auto status = co_await child.wait();
        if (status) run.status = *status;
        // Otherwise io.run() would sit out the rest of the wall limit, 180 seconds by default.
        wall.cancel();
    };
    asio::co_spawn(io, waiter(), asio::detached);
    io.run();
    return run;
}

}  // namespace vortell::knowledge::detail
