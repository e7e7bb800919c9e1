#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<void, int> copy_all(int from, int to) {
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            done += w;
        }
    }
}

AppError not_a_file(const std::filesystem::path& path) {
    const auto name = path.filename();
    return AppError::invalid(i18n::format(kNotAFile, util::utf8_lossy(name.empty() ? path.string() : name.string())));
}

}  // namespace vortell::regular_file
