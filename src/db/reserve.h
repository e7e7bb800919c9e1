// Room kept on the data folder's disk for the day it fills: one file of `bytes` (8 MiB) in the
// data folder, written out in full (never left sparse, so its blocks are really the file's).
//
// When the disk fills, the database handle (db.h) gives the reserve back to the file system a
// `kChunkBytes` at a time, as its own files (the write-ahead log, its index) and the calls'
// records need the room; everything else is refused meanwhile. Once the disk has room for the
// whole reserve and as much again, it is taken back. It is only ever made or grown so: it never
// takes the last room of a disk, whatever else fills it.
//
// The file is opened by its path at each step and never kept open, so an owner who deletes it to
// make room gets that room at once; a missing file is a reserve that holds nothing. A link or a
// file that is not a regular one in its place is left alone and holds nothing either. A file with
// a second name (a hard link: a file of the user's linked in, a backup made of links) is not the
// reserve's either (core/regular_file.h `Own`): it holds nothing, is never written, cut or grown,
// and is replaced by a reserve of its own (made beside it and renamed over the name), so the
// other name keeps its bytes. A new reserve is made the same way, so its name only ever holds a
// whole one (a crash in the middle leaves a part file beside it, which the next start removes).
//
// Not thread-safe: the handle serialises its use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vortell::db {

class DiskReserve {
public:
    // Room for about 2,700 lines of calls of a thousand bytes, each written on its own (the log's
    // pages, its index and the file's growth: measured on a tmpfs), until the owner makes more;
    // a few seconds of a download.
    static constexpr std::uint64_t kBytes = 8 << 20;
    // What one step gives back: enough for a few hundred writes of the calls' records, small
    // enough that a program racing for the freed room takes little of it.
    static constexpr std::uint64_t kChunkBytes = 1 << 20;

    explicit DiskReserve(std::filesystem::path path, std::uint64_t bytes = kBytes);

    // The room it holds now [bytes]: the blocks its file has, at most `bytes`.
    std::uint64_t held() const;
    // Gives back at most `kChunkBytes` of it (the file cut shorter): the bytes given, 0 when it
    // held nothing.
    std::uint64_t give();
    // Gives back all of it at once: its own file removed, so that it is missing (not a reserve an
    // earlier full disk took in part) until `take` makes it again. The bytes it held.
    std::uint64_t drop();
    // Grows it to its whole size when the disk has room for what it lacks and `bytes` more; true
    // when it holds its whole size afterwards. A write that fails halfway is given back.
    bool take();
    // Whether its file is there (its own, see above). It is made only whole, so a file there that
    // take() can't make whole again is room an earlier full disk took and the disk has not given
    // back.
    bool present() const;
    // Whether something that is not its own file holds its name (a link, a folder, a pipe...),
    // which it never replaces: it can't be made until that goes.
    bool blocked() const;
    // The room the disk of its folder has for the application [bytes] (what this process may
    // still write); none when the system can't tell.
    std::optional<std::uint64_t> free_room() const;

    std::uint64_t bytes() const { return bytes_; }
    const std::filesystem::path& path() const { return path_; }

private:
    // Makes it anew where nothing of its own holds its name.
    bool make();
    std::filesystem::path path_;
    std::uint64_t bytes_;
};

// The room the disk of `folder` has for the application [bytes]; none when the system can't tell.
std::optional<std::uint64_t> free_room(const std::filesystem::path& folder);

}  // namespace vortell::db
