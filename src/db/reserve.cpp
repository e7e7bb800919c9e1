#include "db/reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace vortell::db {

namespace {

// The file at `path` opened without following a link; -1 when it is missing, a link, or not a
// regular file. `st` is filled for an opened file.
int open_regular(const std::filesystem::path& path, int flags, struct stat& st) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The bytes of the file that hold blocks: its size, less what a sparse file lacks.
std::uint64_t allocated(const struct stat& st) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto blocks = static_cast<std::uint64_t>(st.st_blocks) * 512;
    return std::min(size, blocks);
}

bool write_zeros(int fd, std::uint64_t from, std::uint64_t to) {
    static constexpr std::array<char, 64 * 1024> kZeros{};
    while (from < to) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), to - from));
        const ssize_t w = ::pwrite(fd, kZeros.data(), n, static_cast<off_t>(from));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        from += static_cast<std::uint64_t>(w);
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> free_room(const std::filesystem::path& folder) {
    struct statvfs vfs{};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    // The blocks a file system keeps back for the superuser are room only for it.
    const auto blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    return static_cast<std::uint64_t>(blocks) * static_cast<std::uint64_t>(vfs.f_frsize);
}

DiskReserve::DiskReserve(std::filesystem::path path, std::uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {}

std::uint64_t DiskReserve::held() const {
    struct stat st{};
    const int fd = open_regular(path_, O_RDONLY, st);
    if (fd < 0) return 0;
    ::close(fd);
    return std::min(allocated(st), bytes_);
}

std::uint64_t DiskReserve::give() {
    struct stat st{};
    const int fd = open_regular(path_, O_WRONLY, st);
    if (fd < 0) return 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t before = allocated(st);
    const std::uint64_t kept = size > kChunkBytes ? size - kChunkBytes : 0;
    std::uint64_t given = 0;
    if (size > 0 && ::ftruncate(fd, static_cast<off_t>(kept)) == 0) {
        struct stat after{};
        given = ::fstat(fd, &after) == 0 && allocated(after) < before ? before - allocated(after) : 0;
    }
    ::close(fd);
    return given;
}

bool DiskReserve::take() {
    struct stat st{};
    int fd = open_regular(path_, O_RDWR, st);
    const bool made_now = fd < 0;
    if (made_now) {
        // A file is only made where it is written out whole at once, so that one shorter than
        // its size always tells of room given back (see present()).
        const auto room = free_room();
        if (!room || *room < 2 * bytes_) return false;
        fd = open_regular(path_, O_RDWR | O_CREAT | O_EXCL, st);
        if (fd < 0) return false;
    }
    const std::uint64_t have = std::min(allocated(st), bytes_);
    const bool whole = have >= bytes_ && static_cast<std::uint64_t>(st.st_size) >= bytes_;
    bool held = whole;
    if (!whole) {
        const auto room = free_room();
        // Only where, once it is whole, the disk still has as much room again.
        if (room && *room >= (bytes_ - have) + bytes_) {
            // Over the whole length: a file that was sparse somewhere gets its blocks. The file
            // system counts them as taken once written; a crash before they reach the disk leaves
            // a shorter file, which the next start takes again.
            if (write_zeros(fd, 0, bytes_)) {
                held = true;
            } else {
                (void)::ftruncate(fd, static_cast<off_t>(std::min<std::uint64_t>(st.st_size, have)));
            }
        }
    }
    ::close(fd);
    if (made_now && !held) (void)::unlink(path_.c_str());
    return held;
}

bool DiskReserve::present() const {
    struct stat st{};
    const int fd = open_regular(path_, O_RDONLY, st);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::uint64_t> DiskReserve::free_room() const { return db::free_room(path_.parent_path()); }

}  // namespace vortell::db
