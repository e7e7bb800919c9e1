/*
 * Turns a request for a recording into a status, a file and the span of bytes to send, without
 * reading the file's contents. `answer_recording` drives it: `recording_file` decodes the address
 * and confines the result to the root, `parse_range` fits the Range header to the file's size, and
 * the cap on a range's length comes last. Nothing is kept between calls, so each request checks
 * path and size anew.
 */
#include "platform/shell/recordings.h"

#include <charconv>

#include "platform/shell/assets.h"
#include <system_error>

namespace vortell::platform::shell {
namespace fs = std::filesystem;
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

AppError refused(std::string why) { return AppError{ErrorCode::invalid_input, std::move(why)}; }

// A number too large for 64 bits also returns false, so `parse_range` treats it as a syntax error
// and not as a range past the end.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: in "a%4" the escape is at 1 and 1 + 2 reaches the size 3, so
        // text[i + 2] is not read.
        if (i + 2 >= text.size()) return std::unexpected(refused("malformed escape"));
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::unexpected(refused("malformed escape"));
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::unexpected(refused("encoded NUL"));
        out.push_back(c);
        i += 2;
    }
    return out;
}

Result<fs::path> recording_file(const fs::path& root, std::string_view uri) {
    // Accept the whole URI or only what follows the host.
    constexpr std::string_view kPrefix = "asset://localhost/";
    if (uri.starts_with(kPrefix)) uri.remove_prefix(kPrefix.size());
    // Cut before decoding, so that an encoded %3F or %23 stays part of the file name.
    if (auto cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
    const std::string decoded = VT_TRY(percent_decode(uri));

    // The leading slash must itself be encoded after the prefix: "%2Fsrv%2Fa.wav" gives
    // "/srv/a.wav", while "srv/a.wav" is refused.
    if (decoded.empty() || decoded.front() != '/') return std::unexpected(refused("not an absolute path"));
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and count as
    // below 0x20.
    for (unsigned char c : decoded) {
        if (c < 0x20 || c == 0x7f) return std::unexpected(refused("control character in path"));
        if (c == '%') return std::unexpected(refused("escape encoded twice"));
    }
    for (const auto& part : fs::path(decoded)) {
        if (part == "." || part == "..") return std::unexpected(refused("relative component in path"));
    }

    std::error_code ec;
    const fs::path real = fs::canonical(decoded, ec);
    const AppError missing{ErrorCode::not_found, "no such recording"};
    if (ec) return std::unexpected(missing);
    // Inside means: the root followed by at least one more component.
    auto r = root.begin();
    auto p = real.begin();
    // Compares whole components, not text: with the root /srv/rec, /srv/rec2/a.wav stops at
    // "rec2".
    for (; r != root.end(); ++r, ++p) {
        if (p == real.end() || *p != *r) return std::unexpected(missing);
    }
    if (p == real.end()) return std::unexpected(missing);
    if (!fs::is_regular_file(real, ec) || ec) return std::unexpected(missing);
    return real;
}

RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size) {
    if (!header) return WholeFile{};
    std::string_view h = trim(*header);
    constexpr std::string_view kUnit = "bytes=";
    if (!h.starts_with(kUnit)) return WholeFile{};
    h.remove_prefix(kUnit.size());
    if (h.find(',') != std::string_view::npos) return WholeFile{};
    h = trim(h);
    const auto dash = h.find('-');
    if (dash == std::string_view::npos) return WholeFile{};
    const std::string_view a = trim(h.substr(0, dash));
    const std::string_view b = trim(h.substr(dash + 1));

    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (a.empty()) {
        // The last `b` bytes.
        std::uint64_t n = 0;
        if (!parse_u64(b, n)) return WholeFile{};
        if (n == 0 || size == 0) return Unsatisfiable{};
        // Tested first because the unsigned subtraction would wrap: "-500" gives 1500-1999 of 2000
        // bytes, but 0-299 of 300.
        first = n >= size ? 0 : size - n;
        return ByteRange{first, size - 1};
    }
    if (!parse_u64(a, first)) return WholeFile{};
    if (b.empty()) {
        // For an empty file the 0 only avoids wrapping; the test of `first` below then answers
        // unsatisfiable.
        last = size == 0 ? 0 : size - 1;
    } else {
        // A reversed range is ignored before the size matters: "9-5" on a 3-byte file means the
        // whole file, not a 416.
        if (!parse_u64(b, last) || last < first) return WholeFile{};
    }
    if (first >= size) return Unsatisfiable{};
    if (last >= size) last = size - 1;
    return ByteRange{first, last};
}

std::string content_range(const ByteRange& r, std::uint64_t size) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

RecordingAnswer answer_recording(const fs::path& root, std::string_view uri,
                                 std::optional<std::string_view> range_header) {
    RecordingAnswer a;
    auto file = recording_file(root, uri);
    if (!file) {
        a.status = file.error().code == ErrorCode::invalid_input ? 403 : 404;
        return a;
    }
    std::error_code ec;
    a.size = fs::file_size(*file, ec);
    if (ec) {
        a.status = 404;
        return a;
    }
    a.content_type = content_type_for(file->filename().string());
    const RangeAnswer r = parse_range(range_header, a.size);
    if (std::holds_alternative<Unsatisfiable>(r)) {
        a.status = 416;
        a.content_range = "bytes */" + std::to_string(a.size);
        return a;
    }
    a.file = *file;
    if (const auto* range = std::get_if<ByteRange>(&r)) {
        ByteRange clipped = *range;
        // The end is inclusive, hence the minus one: "bytes=0-" on a 20 MiB file becomes
        // 0-8388607, and Content-Range still carries the full size.
        if (clipped.length() > kMaxRangeBytes) clipped.last = clipped.first + kMaxRangeBytes - 1;
        a.status = 206;
        a.offset = clipped.first;
        a.length = clipped.length();
        a.content_range = content_range(clipped, a.size);
    } else {
        // No cap here: status 200 and offset 0 stay at their defaults and the length is the whole
        // file.
        a.length = a.size;
    }
    return a;
}

}  // namespace vortell::platform::shell
