// SDP offer and answer (RFC 4566 / RFC 3264) for the one plain-RTP audio stream a call uses.
//
// Admission reads the caller's offer (`parse_offer`), refuses secure RTP (`Offer::is_secure`),
// chooses the codec in the account's order of preference (`negotiate`: the account decides, not
// the caller) and, once the agent's session has started, writes the answer of the 200 OK
// (`answer`). A re-INVITE goes through the same steps. Nothing here fails: what cannot be read is
// skipped, and a body without a usable audio stream gives no offer (the caller answers 488).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "telephony/sip/codec.h"

namespace vortell::telephony::sip::sdp {

using IpAddress = boost::asio::ip::address;

// One payload type of the audio media line.
struct OfferedCodec {
    std::uint8_t payload_type = 0;
    std::string name;             // upper case ("PCMU", "TELEPHONE-EVENT"); empty when unknown
    std::uint32_t clock_hz = 8000;

    bool operator==(const OfferedCodec&) const = default;
};

struct Offer {
    std::string proto;                         // as written, e.g. "RTP/AVP"
    std::vector<OfferedCodec> codecs;          // in the order of the media line
    std::string direction = "sendrecv";        // sendrecv, sendonly, recvonly or inactive
    std::optional<std::uint8_t> telephone_event;  // RFC 4733 events offered at 8000 Hz
    std::uint16_t port = 0;                    // the caller's RTP port
    std::optional<IpAddress> connection;       // media-level, else session-level; 0.0.0.0 kept

    // Whether the offer asks for secure RTP (its protocol mentions SAVP).
    bool is_secure() const;
};

// The first audio stream of an INVITE body, or nothing when there is none usable.
std::optional<Offer> parse_offer(std::string_view body);

struct Negotiated {
    Codec codec;
    std::uint8_t payload_type;  // the caller's number for it

    bool operator==(const Negotiated&) const = default;
};

// RTP carries the payload type in 7 bits: an offered number above it can never be sent or
// recognised, so it neither negotiates a codec nor telephone events.
inline constexpr std::uint8_t kMaxPayloadType = 127;

// The first codec of the account's list that the offer carries at 8000 Hz with a payload type of
// 127 or less, with the caller's payload type for it; nothing when none is offered.
std::optional<Negotiated> negotiate(const Offer& offer, std::span<const Codec> account_codecs);

// The direction that mirrors the offer's: sendonly <-> recvonly, inactive stays, else sendrecv.
std::string_view answer_direction(std::string_view offer_direction);

struct AnswerParams {
    std::string_view direction;                   // from `answer_direction`
    std::uint64_t session_id = 0;
    std::uint64_t session_version = 1;
    std::uint16_t port = 0;                       // the local RTP port
    Negotiated chosen{Codec::pcmu, 0};
    IpAddress media_address;                      // the local address written in o= and c=
    std::optional<std::uint8_t> telephone_event;  // the offer's; answered only when offered
};

// The answer text: exactly the chosen codec with the caller's payload type, telephone events
// when the caller offered them, ptime 20 and the direction; lines end with CRLF.
std::string answer(const AnswerParams& p);

}  // namespace vortell::telephony::sip::sdp
