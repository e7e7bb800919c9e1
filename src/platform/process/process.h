// Child processes of the application (the tunnel program, tool servers).
//
//   auto child = process::Child::spawn(strand, {.program = "/path/prog", .args = {"-v"}});
//   if (!child) ...                                   // the program could not be started
//   co_spawn(strand, process::read_lines(child->take_stdout(), 16 * 1024, on_line), ...);
//   auto status = co_await child->wait();             // the exit code or the signal
//
// What a child gets: a process group of its own (its pid is the group id), standard input on
// /dev/null (or a descriptor the caller hands over), standard output and error on pipes (or
// /dev/null), none of our other descriptors, default signal handling, PR_SET_PDEATHSIG = SIGKILL,
// and the resource limits the caller asks for (for programs that read untrusted input).
//
// Pitfall: PR_SET_PDEATHSIG fires when the *thread* that spawned the child ends, not only the
// process. Spawn from a thread that lives as long as the child may (a runtime worker), never from
// a short-lived thread.
//
// Lifetime: dropping the handle kills the whole group (SIGKILL) and reaps the child before it
// returns, so no zombie and no orphan of the group is left. That wait is the kernel finishing a
// killed process (milliseconds); it never waits on the network. When the child exits by itself,
// `wait` also kills what is left of its group before reaping it.
//
// Threading: a handle, its pipes and `wait` belong to the executor given to `spawn` (a strand);
// use them from there only. `spawn` itself blocks the calling thread until the program has been
// executed (or failed to be), which is the time of one fork and exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vortell::platform::process {

// Limits the child gets (setrlimit) before it executes the program, so a program chewing on
// hostile input cannot take the machine with it.
struct ResourceLimits {
    // CPU time: past it the kernel sends SIGXCPU, one second later SIGKILL.
    std::optional<std::chrono::seconds> cpu;
    // Address space [bytes]: past it the program's allocations fail.
    std::optional<std::size_t> address_space_bytes;
    // False: a crash leaves no core file behind.
    bool core_dumps = true;
};

struct SpawnOptions {
    // The program's path; it is executed as given (no PATH search).
    std::filesystem::path program;
    std::vector<std::string> args;  // without the program itself
    // Where the standard output and error go: a pipe the caller reads, or /dev/null.
    bool capture_stdout = true;
    bool capture_stderr = true;
    // A descriptor the child reads as its standard input (a memfd holding a document, say); it
    // stays the caller's to close, and the child shares its file offset. -1: /dev/null.
    int stdin_fd = -1;
    ResourceLimits limits;
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
    std::optional<int> code;    // it exited with this code
    std::optional<int> signal;  // a signal ended it

    bool operator==(const ExitStatus&) const = default;
};

class Child {
public:
    // Starts the program. The error is the system's reason (ENOENT, EACCES...), also when the
    // program was found but could not be executed.
    static std::expected<Child, std::error_code> spawn(boost::asio::any_io_executor ex, const SpawnOptions& options);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // Kills the group and reaps the child unless it has been reaped already.
    ~Child();

    pid_t pid() const;

    // The read ends of the pipes (once each; a closed descriptor when not captured).
    boost::asio::posix::stream_descriptor take_stdout();
    boost::asio::posix::stream_descriptor take_stderr();

    // Completes when the child has exited, with how it ended; at once when it was reaped already.
    // One waiter at a time. An error when the handle's wait was cancelled (operation_aborted).
    boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

    // How the child ended, once `wait` or the destructor has reaped it.
    std::optional<ExitStatus> exit_status() const;

    // Sends SIGKILL to the whole group; nothing once the child has been reaped.
    void kill();

private:
    struct Impl;
    explicit Child(std::shared_ptr<Impl> impl);
    // Holds the state, not the handle: the handle may move or go while this waits.
    static boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait_for(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Reads `pipe` to its end, handing every line to `on_line` without its "\n" (and a "\r" before
// it). A line longer than `max_line` bytes is handed over in pieces of that size; a last line
// without "\n" is handed over at the end. Stops early when `on_line` returns false, on a read
// error, or when the awaiting coroutine is cancelled. The coroutine owns the pipe.
boost::asio::awaitable<void> read_lines(boost::asio::posix::stream_descriptor pipe, std::size_t max_line,
                                        std::function<bool(std::string)> on_line);

// The first executable regular file named `name` in the folders of `search_path` (a PATH value:
// folders separated by ':'; empty entries are skipped, relative ones too, since they would
// depend on the working folder).
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path);

}  // namespace vortell::platform::process
