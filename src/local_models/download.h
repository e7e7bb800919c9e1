// Model downloads: the files of a catalogue entry fetched from the model file host into the
// model's folder, resumed with "Range", verified by SHA-256, prepared by the model's engine, and
// the readiness marker written last.
//
// One file's road:
//   absent -> "<name>.part" (growing; resumed from its length with "Range: bytes=N-")
//          -> verified (its SHA-256 against the catalogue's digest) -> renamed to "<name>"
// The partial file survives a cancellation, a stall, a transport failure and a short body, so the
// next download resumes it; it is deleted when it is known to be wrong (longer than expected,
// failed digest, a refused resume that is not complete).
//
// What is verified, always before the marker is written:
//   - every file that has a digest (pinned in the catalogue), as its bytes arrive (a resumed file
//     is read back once to prime the digest). Nothing the host says about a file (a digest in
//     its headers, a published pointer) counts: only the bytes, against the pinned digest;
//   - every file's exact size: an answer that announces another length (a whole answer's
//     "Content-Length", a partial one's "Content-Range" total), or a body that runs past it, is
//     the host serving another file, and nothing of it is kept;
//   - a file already in place with the expected length: hashed, and fetched again when its
//     digest does not match (a length alone proves nothing);
//   - an engine's prepared files, which stand in for a raw download that preparation consumed:
//     their digests are recorded in ".prepared.json" when they are made, and the folder counts as
//     prepared only while every one of them still matches; otherwise the raw files are fetched
//     and prepared again.
// One rule decides what may be fetched without a digest: a file of at most 64 KiB whose size is
// known (a small configuration), checked by that size alone. Any other file without a digest is
// refused (`check_downloadable` before a job, `download_all` for every task).
//
// A whole, fresh file that fails its digest or size is one the host no longer serves as this
// version expects: the message says the file on the host changed, since fetching it again gives
// the same answer. A resumed file that fails its digest is fetched once more from zero first (its
// earlier bytes may be what differs).
//
// Threads: a download is one task on the runtime (the job's, see jobs in service.h); file writes
// (in 1 MiB batches), hashing and preparation run on the blocking pool. Cancellation (the job's
// token) is observed before each file, while waiting for a response and while waiting for each
// chunk; once all files are in, preparation runs to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/regular_file.h"
#include "local_models/records.h"
#include "local_models/runtime.h"
#include "local_models/specs.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"

namespace vortell::local_models {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// Where a transfer reports its progress. `downloaded`: bytes of the whole job so far (files
// already present included); `total`: what the whole job expects, when known. Called from the
// job's task; must return at once.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void report(LocalProgressState state, std::uint64_t downloaded, std::optional<std::uint64_t> total) = 0;
};

// A sink that drops every report (imports).
class NoProgress final : public ProgressSink {
public:
    void report(LocalProgressState, std::uint64_t, std::optional<std::uint64_t>) override {}
};

struct FileTask {
    std::string url;                    // absolute https address on the model file host
    fs::path dest;                      // final path inside the model's folder
    std::optional<std::uint64_t> size;  // [bytes], expected length
    std::optional<std::string> sha256;  // 64 hex digits; none: only a small file, by its size
};

struct DownloadOptions {
    // A body that sends nothing for this long stops the download (it resumes next time).
    std::chrono::milliseconds stall_limit{60'000};
    // Progress between the start and the end of a file: at most one report per interval.
    std::chrono::milliseconds report_every{250};
    runtime::Clock* clock = nullptr;  // null: the system clock
    // The data folder, whose disk keeps the room below which it reads full (db/room.h): a job
    // whose files do not fit with it is refused before anything is fetched. Empty: the models
    // folder's own disk is taken for it (`download_files` names the runtime's).
    fs::path data_folder;
};

namespace download {

// Files above this size are fetched only with a digest.
inline constexpr std::uint64_t kUnverifiedLimit = 64 * 1024;
// Whether a file may be fetched without a digest: its size is known and at most the limit.
bool size_alone_suffices(std::optional<std::uint64_t> size);

fs::path part_path(const fs::path& dest);  // "<dest>.part"
std::string hex(const unsigned char* bytes, std::size_t n);
AppError cancelled();  // "cancelled": "The download was cancelled."
// A transport failure of the model file host, worded for "the model server".
AppError net_error(const platform::http::Error& error);

// The SHA-256 of a whole file as 64 lower-case hex digits, read in 1 MiB pieces on `pool`.
// Errors: io; "internal" "file check: {reason}" when the blocking task dies.
Task<std::string> hash_file(boost::asio::thread_pool& pool, fs::path path);

// The SHA-256 (64 lower-case hex digits) of an open file's bytes from its start, read on `pool`
// through a `regular_file::PieceReader`: exactly the size it reported when it was opened, so
// that what is sent under this digest (those bytes, through the same descriptor) is what was
// hashed, whatever is put at its path meanwhile. Errors: invalid_input for a file that reads on
// past its size or ends before it; io with `regular_file::stalled(shown)` for one that brings
// nothing for the stall limit, or with the system's reason; internal when the blocking task dies.
Task<std::string> hash_open_file(boost::asio::thread_pool& pool, std::shared_ptr<const regular_file::OpenFile> file,
                                 fs::path shown);

// Fetches the tasks in order (see the header comment for what is verified). Errors: provider
// (a task without a digest that is not small, refused before anything is fetched; the file on
// the host changed; 404 and other statuses), network, timeout, cancelled, io (among them the room
// the files still to fetch need, with the room the data disk keeps, refused before anything is
// fetched: "Not enough free space: … needed, … free.").
Task<void> download_all(const platform::http::Client& client, boost::asio::thread_pool& pool,
                        std::vector<FileTask> tasks, runtime::CancelToken cancel, ProgressSink& sink,
                        DownloadOptions options = {});

}  // namespace download

// Whether the entry can be downloaded in this version: coming_soon (its name) for an announced
// entry, an entry whose engine is not built into the application yet, or one with a file that
// may not be fetched without a digest and has none.
Result<void> check_downloadable(const LocalRuntime& runtime, const ModelSpec& spec);

// The files to fetch for an entry of a file-based engine (prepared folders skip the raw files
// that preparation consumed; a Piper voice adds the shared phoneme archive when it is missing
// and its digest is pinned).
Result<std::vector<FileTask>> file_tasks(const LocalRuntime& runtime, const ModelSpec& spec);

// The whole download of an entry of a file-based engine: what the engine's models share (before
// any transfer, so a missing system package fails at once), transfer, preparation, ready marker.
Task<void> download_files(std::shared_ptr<LocalRuntime> runtime, const ModelSpec& spec,
                          runtime::CancelToken cancel, ProgressSink& sink, DownloadOptions options = {});

// The recorded digests of an engine's prepared files (".prepared.json"), and whether every one
// of them still matches (blocking: hashes the files).
Result<void> write_prepared_manifest(const fs::path& dir, const std::vector<std::string>& files);
bool prepared_intact(const fs::path& dir);

}  // namespace vortell::local_models
