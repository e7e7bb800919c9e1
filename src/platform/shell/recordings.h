// The recordings scheme: the page plays a call recording from
// `asset://localhost/<URL-encoded absolute path>`, and nothing outside the canonical recordings
// folder can be read that way.
//
// A request is refused when the decoded path is not absolute, holds a "." or ".." component, a
// control character, or a "%" (an escape encoded twice), when the file does not exist or is not a
// regular file, or when its canonical path (every symbolic link resolved) is not inside the
// canonical recordings folder. Only then is the file opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace vortell::platform::shell {

inline constexpr std::string_view kRecordingsScheme = "asset";

// Decodes %XX escapes once. Fails on a malformed escape or an encoded NUL.
Result<std::string> percent_decode(std::string_view text);

// The file a request URI (or the part after "asset://localhost/") names, checked as above.
// `root` must already be canonical. Errors: `invalid_input` for a malformed or unsafe address,
// `not_found` for a missing file or one outside the folder (not told apart on purpose).
Result<std::filesystem::path> recording_file(const std::filesystem::path& root, std::string_view uri);

// One byte range of a file, both ends included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
};
struct WholeFile {};     // no Range header, or one to ignore (malformed, several ranges)
struct Unsatisfiable {};  // answer 416 with "Content-Range: bytes */<size>"
using RangeAnswer = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// Reads a Range header ("bytes=0-99", "bytes=100-", "bytes=-500") against a file of `size`
// bytes. A syntax error or a list of several ranges is ignored (the whole file is sent, as the
// HTTP rules allow); a range that starts past the end is unsatisfiable; an end past the end is
// clipped.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size);

// "bytes 0-99/1000".
std::string content_range(const ByteRange& r, std::uint64_t size);

// A range answer carries at most this much; the client asks again for the rest.
inline constexpr std::uint64_t kMaxRangeBytes = 8ull * 1024 * 1024;

// What to answer to one request of the scheme.
struct RecordingAnswer {
    int status = 200;                          // 200, 206, 403 (unsafe address), 404, 416
    std::string content_type;                  // of the file (by extension)
    std::optional<std::string> content_range;  // 206 and 416
    std::filesystem::path file;                // empty unless 200 or 206
    std::uint64_t offset = 0;                  // [bytes] first byte to send
    std::uint64_t length = 0;                  // [bytes] to send
    std::uint64_t size = 0;                    // [bytes] of the whole file
};
RecordingAnswer answer_recording(const std::filesystem::path& root, std::string_view uri,
                                 std::optional<std::string_view> range_header);

}  // namespace vortell::platform::shell
