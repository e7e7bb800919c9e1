/*
 * Converts between datagrams and RTP packets, reads DTMF digits, and holds the non-template part
 * of the reorder buffer. Parsing yields a view into the caller's bytes, while the buffer copies a
 * waiting payload into storage of its own. There `store` fills a free slot, `find` looks up the
 * expected number or a repeat, and `nearest` picks where to resume once a gap is given up. Event
 * codes in INFO bodies go through `event_digit`, so they share its table.
 */
#include "telephony/sip/rtp.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "core/ascii.h"
#include "core/util.h"

namespace vortell::telephony::sip::rtp {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened before the shift, so that a top byte of 0x80 or more stays in unsigned
    // arithmetic.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The position in this string is the event code, so the order must not change.
constexpr std::string_view kEventDigits = "0123456789*#ABCD";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<char> single_digit(char c) {
    if (is_digit(c) || c == '*' || c == '#') return c;
    if (c >= 'A' && c <= 'D') return c;
    if (c >= 'a' && c <= 'd') return static_cast<char>(c - 'a' + 'A');
    return std::nullopt;
}

std::optional<char> code_digit(std::string_view number) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return event_digit(value);
}

// A DTMF value as INFO bodies carry it: a digit character, or an event code.
std::optional<char> read_value(std::string_view value) {
    if (value.empty()) return std::nullopt;
    if (value.size() == 1) return single_digit(value[0]);
    // This has to precede the first-character test below, or "12" would read as the digit 1
    // instead of event 12, "A". A single character was taken literally above.
    if (std::all_of(value.begin(), value.end(), is_digit)) return code_digit(value);
    if (auto d = single_digit(value[0])) return d;
    // `from_chars` takes no plus sign. "+5" arrives here because "+" is no digit, and reads as
    // event 5.
    if (value[0] == '+') value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), is_digit)) return std::nullopt;
    return code_digit(value);
}

}  // namespace

std::optional<RtpPacket> parse(std::span<const std::uint8_t> d) {
    if (d.size() < kHeaderBytes) return std::nullopt;
    const std::uint8_t b0 = d[0];
    if ((b0 & 0xC0) != 0x80) return std::nullopt;
    // `h` is the offset where the payload starts, and each growth is checked against the size
    // before more is read. The low four bits count 4-byte contributing sources: a first byte of
    // 0x82 gives 12 + 8 = 20.
    std::size_t h = kHeaderBytes + 4 * std::size_t{b0 & 0x0Fu};
    if (d.size() < h) return std::nullopt;
    if (b0 & 0x10) {
        if (d.size() < h + 4) return std::nullopt;
        // The extension's length field counts 32-bit words after its own 4-byte header, so a value
        // of 2 moves `h` by 12.
        h += 4 + 4 * std::size_t{be16(d.data() + h + 2)};
        if (d.size() < h) return std::nullopt;
    }
    std::size_t end = d.size();
    if (b0 & 0x20) {
        const std::size_t pad = d.back();
        // The last byte counts the padding including itself, hence 0 is invalid. The upper bound
        // keeps `end` from falling below `h`; a count equal to the rest leaves an empty payload.
        if (pad == 0 || pad > end - h) return std::nullopt;
        end -= pad;
    }
    RtpPacket p;
    p.payload = d.subspan(h, end - h);
    p.marker = (d[1] & 0x80) != 0;
    p.payload_type = d[1] & 0x7F;
    p.seq = be16(d.data() + 2);
    p.timestamp = be32(d.data() + 4);
    p.ssrc = be32(d.data() + 8);
    return p;
}

void write_header(std::span<std::uint8_t> out, const Header& h) {
    out[0] = 0x80;
    out[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0x00) | (h.payload_type & 0x7F));
    put16(out.data() + 2, h.seq);
    put32(out.data() + 4, h.timestamp);
    put32(out.data() + 8, h.ssrc);
}

std::vector<std::uint8_t> build(std::uint8_t payload_type, bool marker, std::uint16_t seq,
                                std::uint32_t timestamp, std::uint32_t ssrc,
                                std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(kHeaderBytes + payload.size());
    write_header(out, Header{payload_type, marker, seq, timestamp, ssrc});
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderBytes);
    return out;
}

std::optional<char> event_digit(unsigned code) {
    if (code >= kEventDigits.size()) return std::nullopt;
    return kEventDigits[code];
}

std::optional<char> info_digit(std::string_view content_type, std::string_view body) {
    const std::string type = ascii::to_lower(content_type);
    // Tested before the plain type, whose name "application/dtmf" is also contained in
    // "application/dtmf-relay".
    if (type.find("dtmf-relay") != std::string::npos) {
        while (!body.empty()) {
            const std::size_t lf = body.find('\n');
            std::string_view line = body.substr(0, lf);
            body = lf == std::string_view::npos ? std::string_view{} : body.substr(lf + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            if (!ascii::iequals(util::trim(line.substr(0, eq)), "signal")) continue;
            // The first Signal line decides: if its value is unreadable, later lines are not
            // tried.
            return read_value(util::trim(line.substr(eq + 1)));
        }
        return std::nullopt;
    }
    if (type.find("application/dtmf") != std::string::npos) return read_value(util::trim(body));
    return std::nullopt;
}

// ---- Reorder ----------------------------------------------------------------------------------

Reorder::Reorder(std::size_t depth, std::size_t max_payload)
    : depth_(depth), max_payload_(max_payload), slots_(depth + 1), storage_((depth + 1) * max_payload) {}

std::size_t Reorder::find(std::uint16_t seq) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].used && slots_[i].seq == seq) return i;
    }
    return slots_.size();
}

std::size_t Reorder::nearest() const {
    std::size_t best = slots_.size();
    std::uint16_t best_distance = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].used) continue;
        // The cast makes the distance wrap: with `next_` at 65534, sequence 1 is 3 ahead.
        // Comparing raw numbers would put it before 65535.
        const auto distance = static_cast<std::uint16_t>(slots_[i].seq - next_);
        if (best == slots_.size() || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

void Reorder::store(std::uint16_t seq, std::span<const std::uint8_t> payload) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        // A free slot exists on entry because `push` returns with at most `depth_` packets held,
        // one fewer than there are slots.
        if (slots_[i].used) continue;
        const std::size_t n = std::min(payload.size(), max_payload_);
        // Slot i owns the `max_payload_` bytes from i * `max_payload_`; the cut length is recorded
        // so that `slot_bytes` returns just what was copied.
        std::memcpy(storage_.data() + i * max_payload_, payload.data(), n);
        slots_[i] = Slot{true, seq, n};
        ++held_;
        return;
    }
}

std::vector<std::vector<std::uint8_t>> Reorder::push(std::uint16_t seq, std::span<const std::uint8_t> payload) {
    std::vector<std::vector<std::uint8_t>> out;
    // The payloads are copied because each span ends with its call: it may point into a slot that
    // later packets overwrite.
    push(seq, payload, [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
    return out;
}

}  // namespace vortell::telephony::sip::rtp
