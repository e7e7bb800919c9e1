/*
 * Turns a `stat` or `fstat` result into a FileStamp through one shared conversion, so a path and a
 * descriptor of the same unchanged file compare equal.
 */
#include "engine/audio/file_stamp.h"

#include <sys/stat.h>

namespace vortell::engine::audio {

namespace {

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp from(const struct stat& st) {
    FileStamp s;
    s.present = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size_bytes = static_cast<std::int64_t>(st.st_size);
    s.modified_ns = ns_of(st.st_mtim);
    s.changed_ns = ns_of(st.st_ctim);
    return s;
}

}  // namespace

FileStamp stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    // Any failure, not only a missing file, gives the default stamp, so two failures compare
    // equal.
    if (::stat(path.c_str(), &st) != 0) return {};
    return from(st);
}

FileStamp stamp_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return from(st);
}

}  // namespace vortell::engine::audio
