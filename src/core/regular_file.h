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
#include <utility>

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

// Why a bounded copy stopped.
struct CopyError {
    enum class Kind {
        too_long,  // the source had more than `limit` bytes (at most 64 KiB past them were read)
        read,      // reading the source failed; `err` says why
        write,     // writing failed (a full disk: ENOSPC); `err` says why
    } kind = Kind::read;
    int err = 0;
};

// Copies what is left of `from` into `to` (both open, blocking), at most `limit` bytes, and gives
// the number copied. The bound is the bytes actually read, never the size the file system
// reports: a file in /proc reports 0 or 4096 bytes and reads on (/proc/self/pagemap for hundreds
// of gigabytes), and a file that grows while it is copied has no end either. So a copy of a file
// someone else chose cannot fill the disk: past the limit it stops, and the caller removes what it
// wrote (a `Replacement` does that by itself).
std::expected<std::uint64_t, CopyError> copy_at_most(int from, int to, std::uint64_t limit);

// A new file written in place of `target`, whole or not at all: the bytes go into
// "<target>.part" beside it (created 0600 through `open_write`, so never through a link, never
// into a pipe or a device), and `commit` flushes them to the disk and renames the part over the
// target. Until then the target, if there is one, is untouched; a replacement dropped without a
// commit (any failure, an exception, a cancelled job) removes its part. Used for every file the
// application writes for the user or into its own folders from outside bytes: a call list, a
// backup, a document's stored copy.
//
// A target that is a folder, a pipe, a device or a socket is refused (`Fault::not_regular`)
// before the part is made, and again at the commit (something may have been put there
// meanwhile). A link at the target is replaced itself, never what it leads to.
class Replacement {
public:
    static std::expected<Replacement, OpenError> begin(const std::filesystem::path& target, mode_t mode = 0600);
    Replacement(Replacement&& o) noexcept;
    Replacement& operator=(Replacement&&) = delete;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    // The part file, open for writing; valid until `commit`.
    int fd() const { return file_.fd(); }
    const std::filesystem::path& part() const { return part_; }
    const std::filesystem::path& target() const { return target_; }
    // Flushes and closes the part, renames it over the target and flushes the folder's entry. On
    // failure the part is removed and the target is as it was.
    std::expected<void, OpenError> commit();

private:
    Replacement(std::filesystem::path target, std::filesystem::path part, OpenFile file)
        : target_(std::move(target)), part_(std::move(part)), file_(std::move(file)) {}
    void discard();
    std::filesystem::path target_;
    std::filesystem::path part_;
    OpenFile file_;
    bool done_ = false;
};

// "<path>.part": where a `Replacement` of `path` writes.
std::filesystem::path part_path(const std::filesystem::path& path);

// The user's error for a path that is not a regular file: "“name” isn't a file." (invalid_input),
// the name being the path's last component.
AppError not_a_file(const std::filesystem::path& path);

}  // namespace vortell::regular_file
