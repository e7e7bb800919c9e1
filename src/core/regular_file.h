// Opening a file by a path that someone else chose (a command's argument, a stored row, a file a
// dialog returned) without letting the path name something that is not a file.
//
// A path names a named pipe, a device, a socket or a folder as easily as a file. A plain open(2)
// of a pipe waits for its other end for ever and ties up the thread that asked (a blocking-pool
// thread per command: a handful fill the pool and every later command waits behind them); a
// device reads without end (/dev/zero) or swallows what is written (/dev/null). So every open here
// is non-blocking, and the open descriptor is checked with fstat before a byte moves: only a
// regular file gets through. Checking the descriptor rather than the path beforehand leaves no
// window in which the path can be swapped between the check and the open. The descriptor comes
// back blocking again, for ordinary reads and writes.
//
// Safe on any thread; nothing here waits on anything but the file system itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/error.h"

namespace vortell::regular_file {

// An open regular file; the descriptor is closed when it goes.
class OpenFile {
public:
    OpenFile() = default;
    OpenFile(int fd, std::uint64_t size_bytes) : fd_(fd), size_bytes_(size_bytes) {}
    OpenFile(OpenFile&& o) noexcept;
    OpenFile& operator=(OpenFile&& o) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    int fd() const { return fd_; }
    // The size when it was opened (0 for a file opened for writing, which is emptied).
    std::uint64_t size_bytes() const { return size_bytes_; }
    // Hands the descriptor over; the caller closes it.
    int release();

private:
    int fd_ = -1;
    std::uint64_t size_bytes_ = 0;
};

enum class Fault {
    not_regular,  // a folder, a pipe, a device or a socket: nothing was read, written or emptied
    system,       // the open itself failed; `err` says why (missing, no permission, a link refused)
};

struct OpenError {
    Fault fault = Fault::system;
    int err = 0;  // errno for `system`
};

// For reading; links are followed.
std::expected<OpenFile, OpenError> open_read(const std::filesystem::path& path);

// For writing the file at `path`: created with `mode` when absent; an existing regular file is
// emptied and narrowed to `mode`. A link at the last component is refused (`system`, ELOOP), as
// is an existing target that is not a regular file (`not_regular`), before it is emptied or
// written.
std::expected<OpenFile, OpenError> open_write(const std::filesystem::path& path, mode_t mode = 0600);

// Whether a rename may put a new file at `path`: nothing there, a regular file, or a link (a
// rename replaces the link itself, never what it leads to). A folder, a pipe, a device or a
// socket is never replaced. A path that cannot be looked at counts as free: writing beside it
// and renaming then fail with the system's reason.
bool replaceable(const std::filesystem::path& path);

// Copies what is left of `from` into `to` (both open, blocking); errno on failure.
std::expected<void, int> copy_all(int from, int to);

// The user's error for a path that is not a regular file: "“name” isn't a file." (invalid_input),
// the name being the path's last component.
AppError not_a_file(const std::filesystem::path& path);

}  // namespace vortell::regular_file
