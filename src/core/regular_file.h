// Opening a file by a path that someone else chose (a command's argument, a stored row, a file a
// dialog returned) without letting the path name something that is not a file of the user's.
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
// A regular file is not enough either: the kernel's own file systems (/proc, /sys, /dev and their
// kin) hold "regular" files that are windows into the running system. /proc/self/environ is the
// application's own environment with its secrets, /proc/kmsg blocks its reader for ever (and
// takes the kernel's messages from whoever else reads them), /proc/self/pagemap reads on for
// hundreds of gigabytes. Such a file is told by the type of the file system it lies on (statfs),
// whatever link led to it, and refused (`Fault::kernel`). A path through one of /proc's links to
// open files and folders (/proc/self/root/..., /proc/self/fd/N) is judged by the file it leads to:
// followed to a file that a plain path reaches as well (and opened by that path), refused when it
// leads to what the process holds open out of every folder's reach (a pipe, a deleted file).
//
// Safe on any thread; nothing here waits on anything but the file system itself, except the reads
// of `PieceReader` and `copy_at_most`, which wait a bounded time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    kernel,       // on one of the kernel's own file systems, or reached through a link of /proc to
                  // an open file: nothing was read, written or emptied
    system,       // the open itself failed; `err` says why (missing, no permission, a link refused)
};

struct OpenError {
    Fault fault = Fault::system;
    int err = 0;  // errno for `system`
};

// For reading; links are followed, but not /proc's links to open files. The path is looked at
// first without being opened (O_PATH), so a device, a pipe or a file of /proc is refused before
// its open could do anything (a serial line's open raises its lines, /proc/kmsg's refuses most
// users and would say only "Operation not permitted"); the opened descriptor is checked again.
std::expected<OpenFile, OpenError> open_read(const std::filesystem::path& path);

// What `open_read` would say of `path`, without opening it: the size it reports now, or why it
// would be refused. For checking a batch of paths before any of them is copied; the copy opens
// each with `open_read`, which checks again.
std::expected<std::uint64_t, OpenError> look(const std::filesystem::path& path);

// For writing the file at `path`: created with `mode` when absent; an existing regular file is
// emptied and narrowed to `mode`. A link at the last component is refused (`system`, ELOOP), as
// is an existing target that is not a regular file (`not_regular`) or a file of the kernel's file
// systems (`kernel`), before it is emptied or written.
std::expected<OpenFile, OpenError> open_write(const std::filesystem::path& path, mode_t mode = 0600);

// The file a path the user chose for writing leads to, for a `Replacement` to write: a link is
// judged by the file it leads to, as a read judges it, and saving over a link updates that file
// and keeps the link. A link to a file of the kernel's file systems or a device (/dev/null,
// /proc/self/environ) is refused (`kernel`), one to a pipe, a socket or a folder (`not_regular`),
// before anything is written; a link of /proc to a file a plain path reaches
// (/proc/self/root/home/...) is that file. The answer is the plain path of that file, or, when
// nothing is there yet, of the name the links end at in the folder they lead to.
std::expected<std::filesystem::path, OpenError> file_to_write(const std::filesystem::path& target);

// Whether a rename may put a new file at `path`: nothing there, a regular file, or a link (a
// rename replaces the link itself, never what it leads to). A folder, a pipe, a device or a
// socket is never replaced. A path that cannot be looked at counts as free: writing beside it
// and renaming then fail with the system's reason.
bool replaceable(const std::filesystem::path& path);

// A file the application keeps for itself in a folder of its own and rewrites in place (the disk's
// reserve, the unsaved-ends file, the data folder's lock), as its name finds it. Such a file is
// only ever written through a descriptor of a regular file that no other name shares: through a
// hard link every byte written would land in the file of that other name, which may be anyone's
// (a file of the user's linked in, a backup made of links). A shared one is replaced instead: a
// new file written beside it and renamed over this name, which leaves the other name its bytes.
enum class Own {
    missing,  // nothing there: made anew (beside it, then renamed into place)
    ours,     // a regular file of this one name: rewritten in place
    shared,   // a regular file with another name too: replaced, never opened for writing
    foreign,  // a link, a folder, a pipe, a device or a socket: left alone, never replaced
};

// What stands at `path` (the last component not followed), for `Own`; `foreign` when it cannot be
// looked at for another reason than its absence.
Own own_file(const std::filesystem::path& path);

// The application's own file at `path` opened to be rewritten in place (`flags`: O_RDONLY,
// O_WRONLY or O_RDWR; never created, never followed through a link, never blocking), when it is
// `ours`; else what it is. Judged on the opened descriptor, so the name cannot be swapped in
// between.
std::expected<OpenFile, Own> open_own(const std::filesystem::path& path, int flags);

// The application's own file at `path` made anew and empty, for a file written as it grows and
// read by its name meanwhile (a recording, a download's part), where a rename at its end cannot
// be used. Whatever the name held goes first (a link itself, never what it leads to; a second name,
// never the file it names; what a killed run left), then the file is created with `mode`, O_EXCL,
// never through a link, so no byte written to it lands in a file that was there. A
// folder at the name stays, and the creation fails (EEXIST). The error is errno.
std::expected<OpenFile, int> create_own(const std::filesystem::path& path, mode_t mode = 0600);

// `open_own`, with a name that is `shared` given a file of its own first: its bytes, at most
// `limit` of them, copied into a `Replacement` renamed over the name, which leaves the other name
// the file it had and this one the same bytes. For a file that is appended to or rewritten in part
// (a log, a recording's header). `shared` when no copy could be made (no room, more than `limit`
// bytes: errno says why); the name is then as it was.
std::expected<OpenFile, Own> open_own_copied(const std::filesystem::path& path, int flags, std::uint64_t limit);

// Why a bounded copy or a watched read stopped.
struct CopyError {
    enum class Kind {
        too_long,  // the source had more than `limit` bytes (a few pieces past them were read)
        read,      // reading the source failed; `err` says why
        write,     // writing failed (a full disk: ENOSPC); `err` says why
        stalled,   // the source brought nothing for the stall limit
    } kind = Kind::read;
    int err = 0;
};

// How long a read of a file someone else chose may bring nothing before the reading ends: 30 s,
// longer than a network file system's usual pause, short enough for a command to answer. In the
// test mode (VORTELL_TEST_BRIDGE=1) VORTELL_TEST_FILE_STALL_MS replaces it.
std::chrono::milliseconds stall_limit();

// A file read piece by piece on a thread of its own, one piece ahead of its reader.
//
// A read of a regular file can block for ever: a file on a network or FUSE file system whose
// server has gone, where no signal short of a fatal one ends the read. Such a read must cost
// neither the command that waits for it nor the blocking-pool thread it runs on (a few stuck ones
// would hold every later job). So the reads run on a thread of the reader's own, and `next` waits
// at most `stall` for a piece: past it the reading ends (`stalled`) and the caller goes on, while
// the thread is left behind with its own duplicate of the descriptor, to end as soon as its read
// returns, if it ever does. Nothing the thread reads after that is handed to anyone.
//
// Owned by one thread at a time (the caller's); three pieces of memory while it lives.
class PieceReader {
public:
    static constexpr std::size_t kPieceBytes = 256 * 1024;

    // Reads `fd` from its current offset through a duplicate of it (the caller's descriptor stays
    // open and shares the offset). Fails with errno when no duplicate or no thread can be had.
    static std::expected<PieceReader, int> start(int fd, std::chrono::milliseconds stall = stall_limit());
    PieceReader(PieceReader&& o) noexcept;
    PieceReader& operator=(PieceReader&&) = delete;
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;
    // Tells the thread to stop; never waits for it.
    ~PieceReader();

    // The next piece, valid until the next call; empty at the end of the file. An error
    // (`read` with errno, or `stalled`) ends the reading: every later call gives it again.
    std::expected<std::span<const char>, CopyError> next();

private:
    struct Shared;
    PieceReader(std::shared_ptr<Shared> shared, std::chrono::milliseconds stall);
    // The reading thread's loop: reads `fd` until its end, an error or nobody wants more.
    static void read_pieces(std::shared_ptr<Shared> shared, int fd);
    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds stall_;
    std::vector<char> piece_;
    std::size_t piece_bytes_ = 0;
    std::optional<CopyError> ended_with_;
    bool at_end_ = false;
};

// Copies what is left of `from` into `to` (both open, blocking), at most `limit` bytes, and gives
// the number copied. The bound is the bytes actually read, never the size the file system
// reports: a file that grows while it is copied has no end, and one behind a file system that
// lies about sizes neither. So a copy of a file someone else chose cannot fill the disk: past the
// limit it stops, and the caller removes what it wrote (a `Replacement` does that by itself). The
// reads go through a `PieceReader`: a source that brings nothing for `stall` ends the copy
// (`stalled`) instead of holding its caller.
std::expected<std::uint64_t, CopyError> copy_at_most(int from, int to, std::uint64_t limit,
                                                     std::chrono::milliseconds stall = stall_limit());

// A new file written in place of `target`, whole or not at all: the bytes go into a temporary
// file of its own beside it (`part`: ".vortell-XXXXXXXX.tmp" in the target's folder, created
// 0600 with O_EXCL, so it is never a file that was there, never a link, a pipe or a device), and
// `commit` flushes them to the disk and renames the part over the target. The part's short name
// takes nothing from the target's: any name the file system takes works as a target (a name of
// 255 bytes has no room for a suffix), and no file of the user's, "<target>.part" among them, is
// ever touched. Until then the target, if there is one, is untouched; a replacement dropped
// without a commit (any failure, an exception, a cancelled job) removes its part. Used for every
// file the application writes for the user or into its own folders from outside bytes: a call
// list, a backup, a document's stored copy.
//
// A target that is a folder, a pipe, a device or a socket is refused (`Fault::not_regular`)
// before the part is made, and again at the commit (something may have been put there
// meanwhile); so is a folder on a kernel file system (`Fault::kernel`). A link at the target is
// replaced itself, never what it leads to. The folder is held open from `begin` on: the part is
// made, renamed and removed in that folder, even if its path is made to lead elsewhere meanwhile.
//
// A part in a folder of the user's is `listed` (`part_journal`) from before it is created until it
// is renamed or removed, so the next start removes the part a killed run left there; the
// application's own folders are swept by name instead, and their parts are not listed.
class Replacement {
public:
    enum class Listed { no, yes };
    static std::expected<Replacement, OpenError> begin(const std::filesystem::path& target, mode_t mode = 0600,
                                                       Listed listed = Listed::no);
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
    // failure the part is removed and the target is as it was. `Flush::no` leaves both flushes to
    // the system (for a file whose loss in a power cut costs nothing: a crash may then leave the
    // target short or empty, never a file of someone else's).
    enum class Flush { yes, no };
    std::expected<void, OpenError> commit(Flush flush = Flush::yes);

private:
    Replacement(std::filesystem::path target, std::filesystem::path part, int folder, OpenFile file, bool listed)
        : target_(std::move(target)), part_(std::move(part)), folder_(folder), file_(std::move(file)), listed_(listed) {}
    void unlist();
    void discard();
    void close_folder();
    std::filesystem::path target_;
    std::filesystem::path part_;
    int folder_ = -1;  // the target's folder (O_PATH)
    OpenFile file_;
    bool listed_ = false;  // `part_` is in the part journal
    bool done_ = false;
};

// `bytes` as the whole of the file at `path`, through a `Replacement` (with `mode`, committed with
// `flush`): for every file the application writes whole into a folder of its own (a marker,
// a configuration, a manifest), so that it never writes through a link, a second name or a fixed
// temporary name someone left there. On failure the file at `path` is as it was.
std::expected<void, OpenError> write_whole(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                                           Replacement::Flush flush = Replacement::Flush::yes);

// Whether `name` is one of the parts a `Replacement` makes (".vortell-XXXXXXXX.tmp").
bool is_part_name(std::string_view name);
// Removes the parts that `Replacement`s of a stopped run left in `folder` (a crash, a power cut);
// only for the application's own folders, before anything there is replaced again. The number
// removed.
std::size_t remove_parts(const std::filesystem::path& folder);

// The user's error for a path that is not a regular file: "“name” isn't a file." (invalid_input),
// the name being the path's last component.
AppError not_a_file(const std::filesystem::path& path);
// The user's error for a file of the kernel's own file systems: "“name” is, or leads to, a file of
// the operating system itself (in /proc, /sys or /dev); Vortell doesn't use such files."
// (invalid_input).
AppError kernel_file(const std::filesystem::path& path);
// The user's error for a read that stalled: "Reading “name” stopped: nothing came from it for
// N s." (io).
AppError stalled(const std::filesystem::path& path);
// The user's error for a refused path (`not_regular`, `kernel`); none for `system`, whose `err`
// the caller words in its own sentence.
std::optional<AppError> refusal(const std::filesystem::path& path, const OpenError& e);
// The error for any failed open or write of `path`: the refusal's, else io "<path>: <the system's
// reason>".
AppError error_of(const std::filesystem::path& path, const OpenError& e);

}  // namespace vortell::regular_file
