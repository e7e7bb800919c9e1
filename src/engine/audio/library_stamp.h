// What a load of a shared library depends on, as far as the files beside it go: the library file
// itself, and every library its loader would look for in the folders of its own search path. The
// sherpa-onnx library finds its onnxruntime beside itself ("$ORIGIN"): a failed load is remembered
// with this stamp, so an onnxruntime copied back after a start (its absence was part of the stamp)
// is a change, and the next load tries again (file_stamp.h).
//
// The walk reads each library's dynamic section: its needed libraries (DT_NEEDED) are looked for in
// its DT_RUNPATH, or else in its DT_RPATH and those of the libraries that brought it in (as the
// loader looks), "$ORIGIN" being the folder of the library as it was named (a link's folder, not
// its target's). Each place looked at is stamped, present or not, in the order the loader looks;
// what is found there is walked in turn. Libraries the loader finds elsewhere (the system's: libc,
// libstdc++) are not part of it, nor are names with a slash or search entries that name no fixed
// folder ("$LIB", relative ones).
//
// Bounded whatever the files hold: at most `kMaxLibrariesRead` libraries are read, each through
// a few bounded reads (its headers, a dynamic section of at most 64 KiB, a string table of at most
// 1 MiB), and at most `kMaxPlaces` places are stamped; a file that is not a 64-bit little-endian
// ELF library, or is damaged, is stamped alone and not walked. Files are opened without waiting (a
// pipe at the name is not waited for). Safe on any thread; it waits for nothing but the disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/file_stamp.h"

namespace vortell::engine::audio {

struct LibraryStamp {
    static constexpr std::size_t kMaxLibrariesRead = 8;
    static constexpr std::size_t kMaxPlaces = 64;

    struct Place {
        std::filesystem::path path;
        FileStamp stamp;  // `present` false: nothing there
        bool operator==(const Place&) const = default;
    };
    std::vector<Place> places;  // the library itself first
    bool operator==(const LibraryStamp&) const = default;
};

// The stamp of what a load of the library at `path` would read now.
LibraryStamp stamp_library(const std::filesystem::path& path);

// What the dynamic section of an ELF library names: its needed libraries and its search path,
// read from the open file `fd`; none when it is no 64-bit little-endian ELF file with a readable
// dynamic section.
struct DynamicNames {
    std::vector<std::string> needed;
    std::optional<std::string> rpath;    // DT_RPATH
    std::optional<std::string> runpath;  // DT_RUNPATH
};
std::optional<DynamicNames> read_dynamic_names(int fd);

}  // namespace vortell::engine::audio
