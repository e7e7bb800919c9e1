// The ends of calls that the database has not taken yet, copied into a file of their own so that
// a stop while the data folder's disk is full does not lose them.
//
// A full disk has no room for a new file, nor for a file that grows: so the file is made at its
// whole size (`kFileBytes`, written out, not left sparse) while there is room, and every later
// write rewrites it in place, into bytes the file system has given it already. The next start
// reads it and closes each call it names that is still live with the end the call really had,
// instead of the end of a call the application was closed during.
//
// It is made as the disk's reserve is (db/reserve.h): only where the disk has room for it twice
// over, written whole beside its name and renamed over it, so its name never holds a part of
// one; a start that can't make it tries again (`try_again`) until it can. It is only ever
// rewritten through a file of this one name (core/regular_file.h `Own`): one with a second name
// (a hard link) is read, then replaced by a file of its own holding what it held of an earlier
// run, so the other name keeps its bytes; a link or anything but a regular file in its place is
// left alone.
//
// The same file names the calls still live whose lines of talk wait in memory: a kill or a power
// cut loses those lines, and the next start, which closes such a call as one the application was
// closed during, says in its error how many.
//
// Format: one JSON object {"ends":[...],"waiting":[...]} at the start of the file, padded with
// blanks to its size; each end is a call id, the end as the call store takes it (status, end
// time, cost, error, latency, recording, end reason), whether it was all the call still had to
// write ("whole") and how many of its lines of talk waited with it ("turns_lost"); each waiting
// entry a call id and its lines waiting ("turns"). A file of an earlier version has no
// "waiting"; an earlier version reading this one passes it over.
// A file cut short or garbled by a crash in the middle of a rewrite reads as holding nothing.
//
// Where the file cannot be made (the disk was full already at the start, a file system that
// writes every change to new blocks), nothing is kept across a stop until it can be; the log
// says so once.
// Not thread-safe: the call writer's thread alone writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/calls.h"

namespace vortell::engine::store {

// The end of one call, waiting for the database.
struct UnsavedEnd {
    std::string call_id;
    db::calls::CallFinish finish;
    // Nothing else of the call waited with it: once this end is written the call lacks nothing.
    bool whole = true;
    // Lines of the call's talk that waited with the end: a stop on a full disk loses them, and
    // the next start says in the call's error how many.
    std::uint32_t turns_lost = 0;
};

// A live call's lines of talk waiting in memory.
struct UnsavedTurns {
    std::string call_id;
    std::uint32_t turns = 0;
};

// What the file holds.
struct Unsaved {
    std::vector<UnsavedEnd> ends;
    std::vector<UnsavedTurns> waiting;
};

class UnsavedEnds {
public:
    // Room for the ends of about a thousand calls (a few hundred bytes each; an end whose
    // latency figures are long is kept without them).
    static constexpr std::size_t kFileBytes = 256 * 1024;

    UnsavedEnds() = default;  // no file: nothing is kept
    UnsavedEnds(UnsavedEnds&& o) noexcept;
    UnsavedEnds& operator=(UnsavedEnds&& o) noexcept;
    UnsavedEnds(const UnsavedEnds&) = delete;
    UnsavedEnds& operator=(const UnsavedEnds&) = delete;
    ~UnsavedEnds();

    // Opens the file at `path`, reads what an earlier run left in it and makes sure it has its
    // whole size. A file that cannot be read keeps nothing of an earlier run; one that cannot be
    // made or sized now is logged and left unusable (what it held is read all the same).
    static UnsavedEnds open(const std::filesystem::path& path, std::size_t file_bytes = kFileBytes);

    bool usable() const { return fd_ >= 0; }
    // An unusable file made usable now if it can be (quietly: `open` said why it was not); true
    // when it is usable. Cheap while the disk has no room for it: one look at the disk.
    bool try_again();
    // What the file held when it was opened: an earlier run's ends, and its calls whose lines
    // waited.
    const std::vector<UnsavedEnd>& previous() const { return previous_.ends; }
    const std::vector<UnsavedTurns>& previous_waiting() const { return previous_.waiting; }
    // Rewrites the file with `ends`, as many as fit, in order, then as many of `waiting` as fit:
    // the number of ends written.
    Result<std::size_t> write(std::span<const UnsavedEnd> ends, std::span<const UnsavedTurns> waiting = {});

private:
    // Makes the file ready to be rewritten in place, carrying `carried_` over into a file made
    // anew; none when it is, else why not (for the log).
    std::optional<std::string> make_usable();
    int fd_ = -1;
    std::filesystem::path path_;
    std::size_t file_bytes_ = 0;
    std::size_t used_bytes_ = 0;  // of the last rewrite: what the next one must blank at least
    std::string carried_;          // what it held of an earlier run, until a file that holds it is usable
    Unsaved previous_;
};

// The JSON form of the file's object, and its reading (a text that is not that form reads as
// holding nothing).
std::string ends_text(std::span<const UnsavedEnd> ends, std::span<const UnsavedTurns> waiting = {});
Unsaved unsaved_of(std::string_view text);
inline std::vector<UnsavedEnd> ends_of(std::string_view text) { return unsaved_of(text).ends; }

}  // namespace vortell::engine::store
