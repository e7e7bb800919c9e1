#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/i18n.h"
#include "core/util.h"

namespace vortell::regular_file {

namespace {

constexpr i18n::Text kNotAFile{"„{}” nu este un fișier.", "“{}” isn't a file.", "«{}» non è un file.",
                               "«{}» no es un archivo."};

// O_NONBLOCK keeps the open itself from waiting (a pipe's other end, a modem's carrier); O_NOCTTY
// keeps a terminal from becoming the process's own.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::unexpected<OpenError> system_fault(int err) { return std::unexpected(OpenError{Fault::system, err}); }
std::unexpected<OpenError> not_regular() { return std::unexpected(OpenError{Fault::not_regular, 0}); }

// The descriptor checked and made blocking again, or closed.
std::expected<OpenFile, OpenError> checked(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return system_fault(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_regular();
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return system_fault(err);
    }
    return OpenFile(fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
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

std::expected<OpenFile, OpenError> open_read(const std::filesystem::path& path) {
    // A socket cannot be opened at all (ENXIO); a folder opens for reading and fails the check.
    const int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) return errno == ENXIO ? not_regular() : system_fault(errno);
    return checked(fd);
}

std::expected<OpenFile, OpenError> open_write(const std::filesystem::path& path, mode_t mode) {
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

bool replaceable(const std::filesystem::path& path) {
    // Nothing there, or nothing that can be looked at: the write and the rename report why.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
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

std::expected<std::uint64_t, CopyError> copy_at_most(int from, int to, std::uint64_t limit) {
    char buf[64 * 1024];
    std::uint64_t copied = 0;
    for (;;) {
        // Whole pieces are asked for, also near the limit (some files of /proc refuse reads of
        // other sizes); a piece that goes past it is not written.
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return copied;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CopyError{CopyError::Kind::read, errno});
        }
        if (static_cast<std::uint64_t>(n) > limit - copied) return std::unexpected(CopyError{CopyError::Kind::too_long, 0});
        if (!write_all(to, buf, static_cast<std::size_t>(n))) return std::unexpected(CopyError{CopyError::Kind::write, errno});
        copied += static_cast<std::uint64_t>(n);
    }
}

std::filesystem::path part_path(const std::filesystem::path& path) {
    std::filesystem::path part = path;
    part += ".part";
    return part;
}

std::expected<Replacement, OpenError> Replacement::begin(const std::filesystem::path& target, mode_t mode) {
    if (!replaceable(target)) return not_regular();
    auto part = part_path(target);
    auto opened = open_write(part, mode);
    if (!opened) return std::unexpected(opened.error());
    return Replacement(target, std::move(part), std::move(*opened));
}

Replacement::Replacement(Replacement&& o) noexcept
    : target_(std::move(o.target_)), part_(std::move(o.part_)), file_(std::move(o.file_)), done_(std::exchange(o.done_, true)) {}

Replacement::~Replacement() {
    if (!done_) discard();
}

void Replacement::discard() {
    done_ = true;
    file_ = OpenFile();
    (void)::unlink(part_.c_str());
}

std::expected<void, OpenError> Replacement::commit() {
    if (done_) return system_fault(EBADF);
    auto failed = [this](OpenError e) -> std::expected<void, OpenError> {
        discard();
        return std::unexpected(e);
    };
    if (::fsync(file_.fd()) != 0) return failed({Fault::system, errno});
    const int fd = file_.release();
    if (::close(fd) != 0) return failed({Fault::system, errno});
    // Checked again: something else may have been put at the target while the part was written.
    if (!replaceable(target_)) return failed({Fault::not_regular, 0});
    if (::rename(part_.c_str(), target_.c_str()) != 0) return failed({Fault::system, errno});
    done_ = true;
    // The rename reaches the disk with the folder's entry.
    const auto folder = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

AppError not_a_file(const std::filesystem::path& path) {
    const auto name = path.filename();
    return AppError::invalid(i18n::format(kNotAFile, util::utf8_lossy(name.empty() ? path.string() : name.string())));
}

}  // namespace vortell::regular_file
