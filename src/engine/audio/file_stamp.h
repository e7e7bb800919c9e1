// What a shipped file (the speech model, the sherpa-onnx library and what it loads) is at a moment,
// as far as a check or a load of it can tell: which file the path leads to (device and inode), its
// size and its times. A check or a load that failed is remembered with the stamp of what it found,
// and tried again only once the stamp differs: a file copied in, repaired in place or replaced by
// another (library_stamp.h stamps a library with the libraries it loads). One that succeeded is
// kept whatever happens to the file afterwards while it is used (a model for the process).
//
// A stamp is a `stat` of the path (links followed: the file they lead to) or an `fstat` of an open
// descriptor; the two agree for the same file. Safe on any thread; a stat of a local file never
// waits for anything but the disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace vortell::engine::audio {

struct FileStamp {
    bool present = false;  // something was found at the path
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size_bytes = 0;
    std::int64_t modified_ns = 0;  // st_mtim
    std::int64_t changed_ns = 0;   // st_ctim: a write in place within one tick of the clock still moves it
                                   // from the previous stamp's, which a rename or chmod would too
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what `path` leads to now; `present` false when nothing (or nothing reachable) is there.
FileStamp stamp_of(const std::filesystem::path& path);
// The stamp of the open file `fd`.
FileStamp stamp_of_fd(int fd);

}  // namespace vortell::engine::audio
