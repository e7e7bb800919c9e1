#include "db/reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "core/regular_file.h"

namespace vortell::db {

namespace {

using regular_file::Own;

// The reserve's own file at `path` (a regular file of one name), opened; -1 when it is missing or
// anything else. `st` is filled for an opened file.
int open_regular(const std::filesystem::path& path, int flags, struct stat& st) {
    auto opened = regular_file::open_own(path, flags);
    if (!opened) return -1;
    const int fd = opened->release();
    if (::fstat(fd, &st) != 0) {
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

std::uint64_t DiskReserve::drop() {
    if (regular_file::own_file(path_) != Own::ours) return 0;
    const std::uint64_t had = held();
    return ::unlink(path_.c_str()) == 0 ? had : 0;
}

bool DiskReserve::take() {
    struct stat st{};
    const int fd = open_regular(path_, O_RDWR, st);
    if (fd < 0) return make();
    const std::uint64_t have = std::min(allocated(st), bytes_);
    bool held = have >= bytes_ && static_cast<std::uint64_t>(st.st_size) >= bytes_;
    if (!held) {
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
    return held;
}

bool DiskReserve::make() {
    // Nothing of its own there: made anew where there is room for it twice over, written whole
    // beside its name and renamed over it, so the name only ever holds a whole reserve (see
    // present()) and a file of another name is never written (see the top of reserve.h).
    const Own there = regular_file::own_file(path_);
    if (there == Own::foreign || there == Own::ours) return false;
    const auto room = free_room();
    if (!room || *room < 2 * bytes_) return false;
    auto part = regular_file::Replacement::begin(path_, 0600);
    if (!part || !write_zeros(part->fd(), 0, bytes_)) return false;  // the part goes with it
    // Not flushed: a reserve a power cut leaves short is taken again at the next start.
    return part->commit(regular_file::Replacement::Flush::no).has_value();
}

bool DiskReserve::present() const { return regular_file::own_file(path_) == Own::ours; }

bool DiskReserve::blocked() const { return regular_file::own_file(path_) == Own::foreign; }

std::optional<std::uint64_t> DiskReserve::free_room() const { return db::free_room(path_.parent_path()); }

}  // namespace vortell::db
