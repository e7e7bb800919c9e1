#include "knowledge/files_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/regular_file.h"

namespace vortell::knowledge::files {

namespace {

AppError io_error(int err) { return AppError::io(std::strerror(err)); }

// Closes on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now; false (errno set) when the close reported an error.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Result<Fd> open_part(const std::filesystem::path& part) {
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(io_error(errno));
    // A part file left by an earlier run keeps its mode through O_CREAT: set it again.
    if (::fchmod(fd.get(), 0600) != 0) return fail(io_error(errno));
    return fd;
}

Result<void> finish(Fd& fd, const std::filesystem::path& part, const std::filesystem::path& path) {
    if (::fsync(fd.get()) != 0) return fail(io_error(errno));
    if (!fd.close()) return fail(io_error(errno));
    if (::rename(part.c_str(), path.c_str()) != 0) return fail(io_error(errno));
    // The rename itself reaches the disk with the folder's entry.
    Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

}  // namespace

Result<void> make_private_dir(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& piece : dir) {
        partial /= piece;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(io_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(io_error(ENOTDIR));
    return {};
}

std::filesystem::path part_path(const std::filesystem::path& path) {
    std::filesystem::path part = path;
    part += ".part";
    return part;
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    const auto part = part_path(path);
    auto fd = open_part(part);
    if (!fd) return fail(std::move(fd).error());
    if (!write_all(fd->get(), bytes.data(), bytes.size())) return fail(io_error(errno));
    return finish(*fd, part, path);
}

Result<void> copy_atomic(const std::filesystem::path& source, const std::filesystem::path& path) {
    // The source is the user's path: it may have become a pipe or a device since it was checked.
    auto opened = regular_file::open_read(source);
    if (!opened && opened.error().fault == regular_file::Fault::not_regular) return fail(regular_file::not_a_file(source));
    if (!opened) return fail(io_error(opened.error().err));
    Fd in(opened->release());
    const auto part = part_path(path);
    auto out = open_part(part);
    if (!out) return fail(std::move(out).error());
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno));
        }
        if (n == 0) break;
        if (!write_all(out->get(), buffer.data(), static_cast<std::size_t>(n))) return fail(io_error(errno));
    }
    return finish(*out, part, path);
}

}  // namespace vortell::knowledge::files
