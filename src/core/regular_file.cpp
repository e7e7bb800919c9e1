#include "core/regular_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/part_journal.h"
#include "core/i18n.h"
#include "core/util.h"

namespace vortell::regular_file {

namespace {

namespace fs = std::filesystem;

constexpr i18n::Text kNotAFile{"„{}” nu este un fișier.", "“{}” isn't a file.", "«{}» non è un file.",
                               "«{}» no es un archivo."};
constexpr i18n::Text kKernelFile{
    "„{}” este sau duce la un fișier al sistemului de operare însuși (din /proc, /sys sau /dev); Vortell nu "
    "folosește astfel de fișiere.",
    "“{}” is, or leads to, a file of the operating system itself (in /proc, /sys or /dev); Vortell doesn't use such "
    "files.",
    "«{}» è, o porta a, un file del sistema operativo stesso (in /proc, /sys o /dev); Vortell non usa file di questo "
    "tipo.",
    "«{}» es, o lleva a, un archivo del propio sistema operativo (en /proc, /sys o /dev); Vortell no usa archivos de "
    "este tipo."};
constexpr i18n::Text kStalled{"Citirea fișierului „{}” s-a oprit: nu a mai venit nimic din el timp de {} s.",
                              "Reading “{}” stopped: nothing came from it for {} s.",
                              "La lettura di «{}» si è fermata: non ne è arrivato più nulla per {} s.",
                              "La lectura de «{}» se detuvo: no llegó nada de él durante {} s."};

constexpr std::chrono::milliseconds kStallLimit{30'000};

// O_NONBLOCK keeps the open itself from waiting (a pipe's other end, a modem's carrier); O_NOCTTY
// keeps a terminal from becoming the process's own.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The kernel's own file systems, by the type statfs reports (linux/magic.h): what they hold are
// views of the running system, never a user's files.
constexpr std::uint32_t kKernelFileSystems[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x1cd1,      // devpts
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0x42494e4d,  // binfmt_misc
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x19800202,  // mqueue
    0x65735543,  // fusectl
    0x07655821,  // resctrl
    0x6e736673,  // nsfs
    0x09041934,  // anonymous inodes
    0x50495045,  // pipefs
    0x534f434b,  // sockfs
};

std::unexpected<OpenError> system_fault(int err) { return std::unexpected(OpenError{Fault::system, err}); }
std::unexpected<OpenError> not_regular() { return std::unexpected(OpenError{Fault::not_regular, 0}); }
std::unexpected<OpenError> kernel() { return std::unexpected(OpenError{Fault::kernel, 0}); }

// Whether `st` lies on the file system of /dev when /dev is a mount of its own. Its type is a plain
// tmpfs's (devtmpfs says so, and so does a container's tmpfs there), so only its identity tells
// it; a user's tmpfs (/tmp, /dev/shm) is another mount.
bool on_device_folder(const struct stat& st) {
    struct stat dev {}, root {};
    if (::stat("/dev", &dev) != 0 || ::stat("/", &root) != 0) return false;
    return dev.st_dev != root.st_dev && st.st_dev == dev.st_dev;
}

// Whether the open `fd` (whose fstat is `st`) lies on a kernel file system; errno when it cannot
// be told.
std::expected<bool, int> on_kernel_fs(int fd, const struct stat& st) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return std::unexpected(errno);
    const auto type = static_cast<std::uint32_t>(info.f_type);
    return std::ranges::find(kKernelFileSystems, type) != std::end(kKernelFileSystems) || on_device_folder(st);
}

// Why the open `fd` may not be read or written as a user's file; none when it may.
std::optional<OpenError> refused(int fd, const struct stat& st) {
    const auto kernel_fs = on_kernel_fs(fd, st);
    if (!kernel_fs) return OpenError{Fault::system, kernel_fs.error()};
    if (*kernel_fs) return OpenError{Fault::kernel, 0};
    if (!S_ISREG(st.st_mode)) return OpenError{Fault::not_regular, 0};
    return std::nullopt;
}

// open(2), refusing to go through /proc's links to open files and folders (ELOOP) where the kernel
// has openat2; without it (an older kernel, a sandbox that filters the call) a plain open.
int open_no_magic_links(const fs::path& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM) return -1;
    return ::open(path.c_str(), flags);
}

// The plain path of what the open `fd` is, as the kernel names it: none for a file without one (a
// pipe, a socket, a deleted file: "pipe:[N]", "/x (deleted)" name nothing that leads back to it).
std::optional<fs::path> plain_path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link, target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') return std::nullopt;
    return fs::path(target);
}

// `path` opened with `flags`, /proc's links to files and folders included, judged by the file they
// lead to: a link of /proc (/proc/self/root/..., /proc/self/fd/N) is followed only to a file that a
// plain path reaches as well, and is then opened by that path. A pipe, a socket, a deleted file or
// anything held open out of every folder's reach stays refused (`kernel`).
std::expected<int, OpenError> open_judged(const fs::path& path, int flags) {
    const int fd = open_no_magic_links(path, flags);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err != ELOOP) return system_fault(err);
    // A loop of links, or one of /proc's links: only the second opens without the refusal.
    const int plain = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    // What the plain open says (a loop of links, or nothing there behind /proc's link).
    if (plain < 0) return system_fault(errno);
    struct stat led {};
    const auto leads_to = ::fstat(plain, &led) == 0 ? plain_path_of(plain) : std::nullopt;
    ::close(plain);
    if (!leads_to) return kernel();
    const int again = open_no_magic_links(*leads_to, flags);
    if (again < 0) return errno == ENXIO ? std::expected<int, OpenError>(not_regular()) : kernel();
    struct stat st {};
    if (::fstat(again, &st) != 0 || st.st_dev != led.st_dev || st.st_ino != led.st_ino) {
        ::close(again);
        return kernel();
    }
    return again;
}

// The path looked at without opening what it names: its fstat, or why it is refused.
std::expected<struct stat, OpenError> probe(const fs::path& path) {
    const auto opened = open_judged(path, O_PATH | O_CLOEXEC);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    struct stat st {};
    std::optional<OpenError> bad;
    if (::fstat(fd, &st) != 0) bad = OpenError{Fault::system, errno};
    if (!bad) bad = refused(fd, st);
    ::close(fd);
    if (bad) return std::unexpected(*bad);
    return st;
}

// The descriptor checked and made blocking again, or closed.
std::expected<OpenFile, OpenError> checked(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return system_fault(err);
    }
    if (auto bad = refused(fd, st)) {
        ::close(fd);
        return std::unexpected(*bad);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return system_fault(err);
    }
    return OpenFile(fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
}

std::string shown_name(const fs::path& path) {
    const auto name = path.filename();
    return util::utf8_lossy(name.empty() ? path.string() : name.string());
}

}  // namespace

OpenFile::OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_bytes_(o.size_bytes_) {}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_bytes_ = o.size_bytes_;
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

int OpenFile::release() { return std::exchange(fd_, -1); }

std::expected<std::uint64_t, OpenError> look(const fs::path& path) {
    auto st = probe(path);
    if (!st) return std::unexpected(st.error());
    return st->st_size > 0 ? static_cast<std::uint64_t>(st->st_size) : 0;
}

std::expected<OpenFile, OpenError> open_read(const fs::path& path) {
    if (auto st = probe(path); !st) return std::unexpected(st.error());
    // The path may name something else by now: what was opened is checked again. A socket cannot
    // be opened at all (ENXIO); a folder opens for reading and fails the check.
    const auto fd = open_judged(path, O_RDONLY | kOpenFlags);
    if (!fd) return std::unexpected(fd.error().fault == Fault::system && fd.error().err == ENXIO
                                        ? OpenError{Fault::not_regular, 0}
                                        : fd.error());
    return checked(*fd);
}

std::expected<OpenFile, OpenError> open_write(const fs::path& path, mode_t mode) {
    // No O_TRUNC: what is there is emptied only once it is known to be a regular file. A pipe
    // nobody reads and a socket refuse a non-blocking open for writing (ENXIO), a folder refuses
    // writing (EISDIR).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | kOpenFlags, mode);
    if (fd < 0) return errno == ENXIO || errno == EISDIR ? not_regular() : system_fault(errno);
    auto file = checked(fd);
    if (!file) return file;
    // An existing file keeps its mode through the open: a call list or a backup is the owner's.
    if (::ftruncate(file->fd(), 0) != 0 || ::fchmod(file->fd(), mode) != 0) return system_fault(errno);
    return OpenFile(file->release(), 0);
}

namespace {

bool replaceable_stat(int err, const struct stat& st) {
    // Nothing there, or nothing that can be looked at: the write and the rename report why.
    if (err != 0) return true;
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

bool replaceable_at(int folder, const std::string& name) {
    struct stat st {};
    const int err = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    return replaceable_stat(err, st);
}

}  // namespace

std::expected<fs::path, OpenError> file_to_write(const fs::path& target) {
    // Something there, through any links: judged by what it is, and named by its plain path.
    const auto there = open_judged(target, O_PATH | O_CLOEXEC);
    if (there) {
        struct stat st {};
        std::optional<OpenError> bad;
        if (::fstat(*there, &st) != 0) bad = OpenError{Fault::system, errno};
        if (!bad) bad = refused(*there, st);
        const auto named = bad ? std::nullopt : plain_path_of(*there);
        ::close(*there);
        if (bad) return std::unexpected(*bad);
        if (!named) return kernel();
        return *named;
    }
    if (there.error().fault != Fault::system || there.error().err != ENOENT) return std::unexpected(there.error());
    // Nothing there: a new file at the end of the links, in the folder they lead to.
    fs::path at = target;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::string next(4096, '\0');
        const ssize_t n = ::readlink(at.c_str(), next.data(), next.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= next.size()) return system_fault(ELOOP);
        next.resize(static_cast<std::size_t>(n));
        const fs::path led(next);
        at = led.is_absolute() ? led : at.parent_path() / led;
    }
    const std::string name = at.filename().string();
    if (name.empty() || name == "." || name == "..") return system_fault(EISDIR);
    const auto folder = open_judged(at.has_parent_path() ? at.parent_path() : fs::path("."), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!folder) return std::unexpected(folder.error());
    const auto named = plain_path_of(*folder);
    ::close(*folder);
    if (!named) return kernel();
    return *named / name;
}

bool replaceable(const fs::path& path) {
    struct stat st {};
    const int err = ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
    return replaceable_stat(err, st);
}

// ---- the application's own files ----------------------------------------------------------

namespace {

Own own_kind(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return Own::foreign;
    return st.st_nlink > 1 ? Own::shared : Own::ours;
}

}  // namespace

Own own_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Own::missing : Own::foreign;
    return own_kind(st);
}

namespace {

// `path` opened with `flags`, never through a link and never waiting (a pipe's open), with what
// fstat says of the opened file; `missing` or `foreign` when it cannot be.
std::expected<std::pair<int, struct stat>, Own> open_looked_at(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno == ENOENT ? Own::missing : Own::foreign);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::unexpected(Own::foreign);
    }
    return std::pair{fd, st};
}

// The shared file at `path` opened for reading, with the permissions a copy of it keeps.
struct OwnSource {
    OpenFile file;
    mode_t mode = 0600;
};

std::expected<OwnSource, Own> open_own_source(const fs::path& path) {
    auto opened = open_looked_at(path, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    const auto [fd, st] = *opened;
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(Own::foreign);
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return OwnSource{OpenFile(fd, static_cast<std::uint64_t>(st.st_size)), static_cast<mode_t>(st.st_mode & 0777)};
}

}  // namespace

std::expected<OpenFile, Own> open_own(const fs::path& path, int flags) {
    auto opened = open_looked_at(path, flags);
    if (!opened) return std::unexpected(opened.error());
    const auto [fd, st] = *opened;
    if (const Own kind = own_kind(st); kind != Own::ours) {
        ::close(fd);
        return std::unexpected(kind);
    }
    return OpenFile(fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
}

// ---- watched reads -------------------------------------------------------------------------

std::chrono::milliseconds stall_limit() {
    static const std::chrono::milliseconds limit = [] {
        const char* mode = std::getenv("VORTELL_TEST_BRIDGE");
        const char* given = std::getenv("VORTELL_TEST_FILE_STALL_MS");
        if (mode == nullptr || std::string_view(mode) != "1" || given == nullptr) return kStallLimit;
        const std::string_view text(given);
        long ms = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return kStallLimit;
        return std::chrono::milliseconds(ms);
    }();
    return limit;
}

// What the reading thread and the reader share. The thread reads into a piece of its own, then
// waits until the one slot is free and swaps its piece into it; the reader swaps the slot's piece
// with the one it held. So three pieces go round and none is ever copied.
struct PieceReader::Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<char> slot;      // GUARDED_BY(mu): a piece read and not yet taken, when `filled`
    std::size_t slot_bytes = 0;  // GUARDED_BY(mu)
    bool filled = false;         // GUARDED_BY(mu)
    bool last = false;           // GUARDED_BY(mu): the slot's piece is the last (the end, or `err`)
    int err = 0;                 // GUARDED_BY(mu): errno of the read that failed
    bool abandoned = false;      // GUARDED_BY(mu): nobody takes pieces any more
};

PieceReader::PieceReader(std::shared_ptr<Shared> shared, std::chrono::milliseconds stall)
    : shared_(std::move(shared)), stall_(stall), piece_(kPieceBytes) {}

PieceReader::PieceReader(PieceReader&& o) noexcept
    : shared_(std::move(o.shared_)),
      stall_(o.stall_),
      piece_(std::move(o.piece_)),
      piece_bytes_(o.piece_bytes_),
      ended_with_(o.ended_with_),
      at_end_(o.at_end_) {}

PieceReader::~PieceReader() {
    if (!shared_) return;
    std::lock_guard lk(shared_->mu);
    shared_->abandoned = true;
    shared_->cv.notify_all();
}

std::expected<PieceReader, int> PieceReader::start(int fd, std::chrono::milliseconds stall) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::unexpected(errno);
    auto shared = std::make_shared<Shared>();
    shared->slot.resize(kPieceBytes);
    try {
        std::thread(read_pieces, shared, own).detach();
    } catch (const std::system_error& e) {
        ::close(own);
        return std::unexpected(e.code().value() != 0 ? e.code().value() : EAGAIN);
    }
    return PieceReader(std::move(shared), stall);
}

std::expected<std::span<const char>, CopyError> PieceReader::next() {
    if (ended_with_) return std::unexpected(*ended_with_);
    if (at_end_) return std::span<const char>();
    std::unique_lock lk(shared_->mu);
    // The bound is on the time nothing comes, from the moment a piece is asked for: a reader that
    // is itself slow (a full disk's writes) never makes the file look stalled.
    if (!shared_->cv.wait_for(lk, stall_, [&] { return shared_->filled; })) {
        shared_->abandoned = true;
        shared_->cv.notify_all();
        ended_with_ = CopyError{CopyError::Kind::stalled, ETIMEDOUT};
        return std::unexpected(*ended_with_);
    }
    std::swap(piece_, shared_->slot);
    piece_bytes_ = shared_->slot_bytes;
    shared_->filled = false;
    const bool last = shared_->last;
    const int err = shared_->err;
    shared_->cv.notify_all();
    lk.unlock();
    if (last && err != 0) {
        ended_with_ = CopyError{CopyError::Kind::read, err};
        return std::unexpected(*ended_with_);
    }
    if (last) at_end_ = true;
    return std::span<const char>(piece_.data(), piece_bytes_);
}

void PieceReader::read_pieces(std::shared_ptr<Shared> s, int fd) {
    std::vector<char> piece(PieceReader::kPieceBytes);
    for (;;) {
        ssize_t n = 0;
        do {
            n = ::read(fd, piece.data(), piece.size());
        } while (n < 0 && errno == EINTR);
        const int err = n < 0 ? errno : 0;
        std::unique_lock lk(s->mu);
        s->cv.wait(lk, [&] { return !s->filled || s->abandoned; });
        if (s->abandoned) break;
        std::swap(piece, s->slot);
        s->slot_bytes = n > 0 ? static_cast<std::size_t>(n) : 0;
        s->filled = true;
        s->last = n <= 0;
        s->err = err;
        s->cv.notify_all();
        if (n <= 0) break;
    }
    ::close(fd);
}

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

std::expected<std::uint64_t, CopyError> copy_at_most(int from, int to, std::uint64_t limit,
                                                     std::chrono::milliseconds stall) {
    auto reader = PieceReader::start(from, stall);
    if (!reader) return std::unexpected(CopyError{CopyError::Kind::read, reader.error()});
    std::uint64_t copied = 0;
    for (;;) {
        auto piece = reader->next();
        if (!piece) return std::unexpected(piece.error());
        if (piece->empty()) return copied;
        // A piece that goes past the limit is not written.
        if (piece->size() > limit - copied) return std::unexpected(CopyError{CopyError::Kind::too_long, 0});
        if (!write_all(to, piece->data(), piece->size())) return std::unexpected(CopyError{CopyError::Kind::write, errno});
        copied += piece->size();
    }
}

// ---- replacements --------------------------------------------------------------------------

namespace {

constexpr std::string_view kPartPrefix = ".vortell-";
constexpr std::string_view kPartSuffix = ".tmp";
constexpr std::string_view kPartLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kPartRandom = 8;

// A fresh part name. O_EXCL makes it unique; the random letters only make a clash unlikely, so a
// failing getrandom falls back to the time and a counter.
std::string new_part_name() {
    unsigned char bytes[kPartRandom] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<std::uint64_t> counter{0};
        std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull) ^ static_cast<std::uint64_t>(::getpid());
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(x);
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            b ^= static_cast<unsigned char>(x >> 56);
        }
    }
    std::string name(kPartPrefix);
    for (const unsigned char b : bytes) name += kPartLetters[b % kPartLetters.size()];
    name += kPartSuffix;
    return name;
}

}  // namespace

bool is_part_name(std::string_view name) {
    if (name.size() != kPartPrefix.size() + kPartRandom + kPartSuffix.size()) return false;
    if (!name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) return false;
    const auto random = name.substr(kPartPrefix.size(), kPartRandom);
    return random.find_first_not_of(kPartLetters) == std::string_view::npos;
}

std::size_t remove_parts(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_part_name(it->path().filename().string())) continue;
        std::error_code kind;
        if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
        std::error_code gone;
        if (fs::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

std::expected<Replacement, OpenError> Replacement::begin(const fs::path& target, mode_t mode, Listed listed) {
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") return system_fault(EISDIR);
    const fs::path folder_path = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int folder = open_no_magic_links(folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return system_fault(errno);
    auto fail = [folder](OpenError e) -> std::expected<Replacement, OpenError> {
        ::close(folder);
        return std::unexpected(e);
    };
    struct stat st {};
    if (::fstat(folder, &st) != 0) return fail({Fault::system, errno});
    const auto kernel_fs = on_kernel_fs(folder, st);
    if (!kernel_fs) return fail({Fault::system, kernel_fs.error()});
    if (*kernel_fs) return fail({Fault::kernel, 0});
    if (!replaceable_at(folder, name)) return fail({Fault::not_regular, 0});
    std::error_code absolute_ec;
    const fs::path listed_folder = listed == Listed::yes ? fs::absolute(folder_path, absolute_ec) : fs::path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string part = new_part_name();
        // Listed before it exists: a kill at any later point leaves a part the next start knows.
        const bool in_list = listed == Listed::yes && !absolute_ec && part_journal::remember(listed_folder / part);
        const int fd = ::openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        const int open_err = errno;
        if (fd < 0 && in_list) part_journal::forget(listed_folder / part);
        if (fd < 0 && open_err == EEXIST) continue;
        if (fd < 0) return fail({Fault::system, open_err});
        // The mode exactly, whatever the process's umask took from it.
        if (::fchmod(fd, mode) != 0) {
            const int err = errno;
            ::close(fd);
            (void)::unlinkat(folder, part.c_str(), 0);
            if (in_list) part_journal::forget(listed_folder / part);
            return fail({Fault::system, err});
        }
        return Replacement(target, in_list ? listed_folder / part : folder_path / part, folder, OpenFile(fd, 0), in_list);
    }
    return fail({Fault::system, EEXIST});
}

Replacement::Replacement(Replacement&& o) noexcept
    : target_(std::move(o.target_)),
      part_(std::move(o.part_)),
      folder_(std::exchange(o.folder_, -1)),
      file_(std::move(o.file_)),
      listed_(std::exchange(o.listed_, false)),
      done_(std::exchange(o.done_, true)) {}

Replacement::~Replacement() {
    if (!done_) discard();
    close_folder();
}

void Replacement::close_folder() {
    if (folder_ >= 0) ::close(std::exchange(folder_, -1));
}

void Replacement::unlist() {
    if (std::exchange(listed_, false)) part_journal::forget(part_);
}

void Replacement::discard() {
    done_ = true;
    file_ = OpenFile();
    if (folder_ >= 0) (void)::unlinkat(folder_, part_.filename().c_str(), 0);
    unlist();
    close_folder();
}

std::expected<void, OpenError> Replacement::commit(Flush flush) {
    if (done_) return system_fault(EBADF);
    auto failed = [this](OpenError e) -> std::expected<void, OpenError> {
        discard();
        return std::unexpected(e);
    };
    if (flush == Flush::yes && ::fsync(file_.fd()) != 0) return failed({Fault::system, errno});
    const int fd = file_.release();
    if (::close(fd) != 0) return failed({Fault::system, errno});
    const std::string name = target_.filename().string();
    // Checked again: something else may have been put at the target while the part was written.
    if (!replaceable_at(folder_, name)) return failed({Fault::not_regular, 0});
    if (::renameat(folder_, part_.filename().c_str(), folder_, name.c_str()) != 0) return failed({Fault::system, errno});
    done_ = true;
    unlist();
    // The rename reaches the disk with the folder's entry.
    const int dir = flush == Flush::yes ? ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    close_folder();
    return {};
}

std::expected<void, OpenError> write_whole(const fs::path& path, std::string_view bytes, mode_t mode,
                                           Replacement::Flush flush) {
    auto part = Replacement::begin(path, mode);
    if (!part) return std::unexpected(part.error());
    if (!write_all(part->fd(), bytes.data(), bytes.size())) return system_fault(errno);  // the part goes with it
    return part->commit(flush);
}

// ---- the application's own files, made anew or made its own --------------------------------

std::expected<OpenFile, int> create_own(const fs::path& path, mode_t mode) {
    // Removing a name never touches the file it named: another name of it keeps its bytes, and a
    // link's target is not even looked at. A folder refuses (EISDIR) and the open then says EEXIST.
    (void)::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    // The mode exactly, whatever the process's umask took from it.
    if (::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        (void)::unlink(path.c_str());
        return std::unexpected(err);
    }
    return OpenFile(fd, 0);
}

std::expected<OpenFile, Own> open_own_copied(const fs::path& path, int flags, std::uint64_t limit) {
    auto own = open_own(path, flags);
    if (own || own.error() != Own::shared) return own;
    auto failed = [](int err) -> std::expected<OpenFile, Own> {
        errno = err;
        return std::unexpected(Own::shared);
    };
    auto from = open_own_source(path);
    if (!from) return std::unexpected(from.error());
    auto part = Replacement::begin(path, from->mode);
    if (!part) return failed(part.error().err != 0 ? part.error().err : EINVAL);
    if (auto copied = copy_at_most(from->file.fd(), part->fd(), limit); !copied) {
        return failed(copied.error().kind == CopyError::Kind::too_long ? EFBIG : copied.error().err);
    }
    if (auto done = part->commit(); !done) return failed(done.error().err != 0 ? done.error().err : EINVAL);
    return open_own(path, flags);
}

// ---- the user's errors ---------------------------------------------------------------------

AppError not_a_file(const fs::path& path) { return AppError::invalid(i18n::format(kNotAFile, shown_name(path))); }

AppError kernel_file(const fs::path& path) {
    return AppError::make(ErrorCode::invalid_input, i18n::Phrase(kKernelFile, shown_name(path)));
}

AppError stalled(const fs::path& path) {
    const auto seconds = (stall_limit().count() + 999) / 1000;
    return AppError::make(ErrorCode::io, i18n::Phrase(kStalled, shown_name(path), seconds));
}

std::optional<AppError> refusal(const fs::path& path, const OpenError& e) {
    switch (e.fault) {
        case Fault::not_regular: return not_a_file(path);
        case Fault::kernel: return kernel_file(path);
        case Fault::system: return std::nullopt;
    }
    return std::nullopt;
}

AppError error_of(const fs::path& path, const OpenError& e) {
    if (auto refused = refusal(path, e)) return *refused;
    return AppError::io(path.string() + ": " + std::strerror(e.err != 0 ? e.err : EIO));
}

}  // namespace vortell::regular_file
