// RTP packets (RFC 3550), the receive side's reorder buffer, and the DTMF digits of RTP telephone
// events (RFC 4733) and of SIP INFO bodies.
//
// Pure computations on values handed in: nothing here does I/O, takes a lock or reads a clock.
// The span forms never allocate, so the media loops can use them on every packet.
//
// Packet layout as `build` writes it (multi-byte fields big-endian):
//   byte 0      0x80: version 2, no padding, no extension, no contributing sources
//   byte 1      marker bit (0x80) | payload type (7 bits)
//   bytes 2-3   sequence number
//   bytes 4-7   timestamp
//   bytes 8-11  SSRC
//   bytes 12..  payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vortell::telephony::sip::rtp {

inline constexpr std::size_t kHeaderBytes = 12;
// The largest datagram the receive loop reads; longer ones are cut (and then refused by `parse`
// only if their header no longer fits).
inline constexpr std::size_t kMaxDatagram = 2048;

// A parsed packet; `payload` points into the datagram it was parsed from.
struct RtpPacket {
    std::span<const std::uint8_t> payload;  // after header and extension, before padding
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    std::uint8_t payload_type = 0;  // 0-127
    bool marker = false;
};

// Reads one datagram; nothing when it is not a well-formed RTP version 2 packet (too short,
// another version, contributing sources or extension beyond the end, a padding count of 0 or
// larger than what follows the header). The payload type is not checked here.
std::optional<RtpPacket> parse(std::span<const std::uint8_t> datagram);

struct Header {
    std::uint8_t payload_type = 0;
    bool marker = false;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
};

// Writes the 12 header bytes into `out` (which must hold them).
void write_header(std::span<std::uint8_t> out, const Header& h);

// The whole datagram, header then payload.
std::vector<std::uint8_t> build(std::uint8_t payload_type, bool marker, std::uint16_t seq,
                                std::uint32_t timestamp, std::uint32_t ssrc,
                                std::span<const std::uint8_t> payload);

// The digit of an RFC 4733 event code: 0-9, 10 "*", 11 "#", 12-15 "A"-"D"; nothing above 15.
std::optional<char> event_digit(unsigned code);

// The digit of a SIP INFO: content type "application/dtmf-relay" (any letter case; the body's
// "Signal=" line) or "application/dtmf" (the trimmed body). The value is a digit, "*", "#",
// "A"-"D" (either case), or an event code 0-15 ("+12" reads as 12). Anything else: nothing.
std::optional<char> info_digit(std::string_view content_type, std::string_view body);

// Puts received packets back in sequence order.
//
// Holds up to `depth` packets while one is missing: a lost packet delays delivery by at most
// `depth` packets, a reordered one arriving in that window is delivered in its place. Packets
// behind the expected number (late or repeated) are dropped; a jump of more than 1000 forward
// restarts the buffer at the new packet. Sequence arithmetic wraps at 65536.
//
// Memory is reserved once at construction (depth + 1 payloads of up to `max_payload` bytes;
// longer payloads are cut); `push` never allocates and copies a payload only when it must wait.
class Reorder {
public:
    explicit Reorder(std::size_t depth = 3, std::size_t max_payload = kMaxDatagram);

    // Takes one packet and hands every payload now deliverable, in sequence order, to
    // `deliver(std::span<const std::uint8_t>)`; the span is valid during that call only.
    template <class Deliver>
    void push(std::uint16_t seq, std::span<const std::uint8_t> payload, Deliver&& deliver);

    // Convenience form that copies the released payloads out.
    std::vector<std::vector<std::uint8_t>> push(std::uint16_t seq, std::span<const std::uint8_t> payload);

    // Delivers what is held, in sequence order, and forgets the stream: the next packet starts
    // it afresh (a new sender's stream has sequence numbers of its own).
    template <class Deliver>
    void flush(Deliver&& deliver);

    std::size_t held() const { return held_; }

private:
    struct Slot {
        bool used = false;
        std::uint16_t seq = 0;
        std::size_t length = 0;
    };

    std::span<const std::uint8_t> slot_bytes(std::size_t i) const {
        return {storage_.data() + i * max_payload_, slots_[i].length};
    }
    // The held slot with sequence `seq`, or the slot count.
    std::size_t find(std::uint16_t seq) const;
    // The held slot nearest after `next_` (smallest forward distance).
    std::size_t nearest() const;
    void store(std::uint16_t seq, std::span<const std::uint8_t> payload);
    // Accepts the packet into the buffer; false when it is late, repeated or handed over at once.
    template <class Deliver>
    bool admit(std::uint16_t seq, std::span<const std::uint8_t> payload, Deliver& deliver);

    std::size_t depth_;
    std::size_t max_payload_;
    std::vector<Slot> slots_;
    std::vector<std::uint8_t> storage_;
    std::size_t held_ = 0;
    bool has_next_ = false;
    std::uint16_t next_ = 0;
};

// ---- template members -------------------------------------------------------------------------

template <class Deliver>
bool Reorder::admit(std::uint16_t seq, std::span<const std::uint8_t> payload, Deliver& deliver) {
    std::uint16_t distance = 0;
    if (has_next_) {
        distance = static_cast<std::uint16_t>(seq - next_);
        if (distance >= 32768) return false;  // late, or a copy of a delivered one
    } else {
        has_next_ = true;
        next_ = seq;
    }
    if (distance > 1000) {  // a jump forward: the old stream is over
        for (auto& s : slots_) s.used = false;
        held_ = 0;
        next_ = seq;
        distance = 0;
    }
    if (distance == 0 && held_ == 0) {  // the usual case: in order, nothing waiting
        deliver(payload);
        ++next_;
        return false;
    }
    if (find(seq) == slots_.size()) store(seq, payload);
    return true;
}

template <class Deliver>
void Reorder::push(std::uint16_t seq, std::span<const std::uint8_t> payload, Deliver&& deliver) {
    if (!admit(seq, payload, deliver)) return;
    while (held_ > 0) {
        std::size_t i = find(next_);
        if (i == slots_.size()) {
            if (held_ <= depth_) return;  // wait for the missing one
            i = nearest();                // give it up
            next_ = slots_[i].seq;
        }
        deliver(slot_bytes(i));
        slots_[i].used = false;
        --held_;
        ++next_;
    }
}

template <class Deliver>
void Reorder::flush(Deliver&& deliver) {
    while (held_ > 0) {
        const std::size_t i = nearest();
        deliver(slot_bytes(i));
        next_ = static_cast<std::uint16_t>(slots_[i].seq + 1);
        slots_[i].used = false;
        --held_;
    }
    has_next_ = false;
}

}  // namespace vortell::telephony::sip::rtp
