// Reading model archives (the ZIP of the shared phoneme data, the .tar.bz2 of Kokoro and
// Supertonic) entry by entry with libarchive, each entry's content streamed into a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

struct archive;

namespace vortell::local_models::archive_io {

enum class Kind { zip, tar_bz2 };

struct Entry {
    std::string path;  // as stored ("dir/file"); may be empty when it cannot be read
    bool regular = false;
    bool directory = false;
};

class Reader {
public:
    // Opens `path`. Errors: io (the file-access error) when the file cannot be opened;
    // corrupt_file with the reader's description when it is not a readable archive.
    static Result<std::unique_ptr<Reader>> open(const std::filesystem::path& path, Kind kind);
    ~Reader();

    // The next entry, none at the end; corrupt_file with the reader's description.
    Result<std::optional<Entry>> next();
    // Streams the current entry's content into a new file at `dest` in 1 MiB pieces, renamed over
    // what stood there once whole (never written through a link or another name); on failure,
    // whether the archive or the file failed, and why, and `dest` is as it was. The models' folders
    // are in the data folder: an entry keeps the room below which that disk reads full
    // (db/room.h), refused before it is written by the size its header gives and once written by
    // the size it took ("Not enough free space: … needed, … free.").
    struct CopyError {
        bool reading;  // the archive failed (else the file)
        std::string detail;
    };
    std::optional<CopyError> copy_to(const std::filesystem::path& dest);

private:
    explicit Reader(::archive* a) : a_(a) {}
    ::archive* a_;
    std::uint64_t entry_bytes_ = 0;  // the current entry's size as its header gives it (0: none given)
};

// A stored name as a relative path with plain components only; none when it is absolute or a
// component is "..", "." or a drive/root.
std::optional<std::filesystem::path> safe_relative(std::string_view stored);

// The folders of `rel` (plain components, as `safe_relative` gives them) made below `root` (made
// too when missing), each a real folder: a component that is a link, or anything but a folder, is
// refused (io), so that no entry is ever written outside `root` through a link found there.
Result<void> make_folders(const std::filesystem::path& root, const std::filesystem::path& rel);

}  // namespace vortell::local_models::archive_io
