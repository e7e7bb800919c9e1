/*
 * Turns an SDP body into an `Offer`, picks a codec from it and writes the answer text.
 * `parse_offer` walks the body line by line with a section state, gathers the payload types of the
 * audio line and the rtpmap entries apart, and joins them after the last line, since an rtpmap
 * comes after the media line that lists its number. `negotiate` works on that joined list, and its
 * result goes into the `AnswerParams` that `answer` prints. The functions share no state; the
 * small readers report unreadable text as an empty optional, and `parse_offer` decides whether
 * that ends the parse or skips the entry.
 */
#include "telephony/sip/sdp.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/util.h"

namespace vortell::telephony::sip::sdp {
namespace {

// Compares plain characters, so the result depends on no locale and bytes above 127 are harmless,
// which `std::isspace` does not promise for a negative `char`.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The tokens are views into the text behind `s` and must not outlive it. A run of blanks counts as
// one separator, so no token is empty.
std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// A decimal number no larger than `max`, with an optional leading "+".
template <class T>
std::optional<T> read_number(std::string_view s, T max = std::numeric_limits<T>::max()) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Only one plus is removed: "+5" reads as 5, while "++5" and "+-5" give nothing.
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
    // Read in 64 bits so the range check sees the real value: "300" for a `std::uint8_t` is
    // refused here, where a plain cast would turn it into 44.
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // `end` must reach the end of the text, otherwise "8x" would pass as 8.
    if (ec != std::errc{} || end != s.data() + s.size() || v > max) return std::nullopt;
    return static_cast<T>(v);
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<IpAddress> read_connection(std::string_view rest) {
    const auto tokens = split_blanks(rest);
    // The value is network type, address type, address, so the address is the third token.
    if (tokens.size() < 3) return std::nullopt;
    std::string_view addr = tokens[2];
    // Cuts a suffix such as "/127"; without a slash `find` gives `npos` and the whole token stays.
    addr = addr.substr(0, addr.find('/'));
    // With an error code, a host name or other text that is no IP address gives nothing instead of
    // throwing.
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(addr), ec);
    if (ec) return std::nullopt;
    return ip;
}

struct RtpMap {
    std::uint8_t payload_type;
    std::string name;
    std::uint32_t clock_hz;
};

// "a=rtpmap:{pt} {name}/{rate}[/{channels}]" without the "a=rtpmap:" prefix.
std::optional<RtpMap> read_rtpmap(std::string_view rest) {
    const auto tokens = split_blanks(rest);
    if (tokens.size() < 2) return std::nullopt;
    auto pt = read_number<std::uint8_t>(tokens[0]);
    if (!pt) return std::nullopt;
    const std::string_view encoding = tokens[1];
    const std::size_t slash = encoding.find('/');
    // The name is upper-cased because later comparisons are exact. 8000 stays when the rate is
    // absent or unreadable: "opus/48000/2" gives OPUS at 48000, "pcmu" gives PCMU at 8000.
    RtpMap map{*pt, upper(encoding.substr(0, slash)), 8000};
    if (slash != std::string_view::npos) {
        std::string_view rate = encoding.substr(slash + 1);
        rate = rate.substr(0, rate.find('/'));
        if (auto r = read_number<std::uint32_t>(rate)) map.clock_hz = *r;
    }
    return map;
}

// Stands in for a payload type that has no rtpmap line; numbers without a case here can still
// match in `negotiate` by number.
OfferedCodec static_codec(std::uint8_t pt) {
    switch (pt) {
        case 0: return {pt, "PCMU", 8000};
        case 8: return {pt, "PCMA", 8000};
        case 9: return {pt, "G722", 8000};
        default: return {pt, "", 8000};
    }
}

}  // namespace

// A substring test, so "RTP/SAVP", "RTP/SAVPF" and "UDP/TLS/RTP/SAVPF" all count, in either case.
bool Offer::is_secure() const { return upper(proto).find("SAVP") != std::string::npos; }

std::optional<Offer> parse_offer(std::string_view body) {
    enum class Section {
        session,  // before any media line
        other,    // inside a media section that is not the audio one, before it
        audio,    // inside the audio section
        closed,   // after the audio section
    };
    Section section = Section::session;
    Offer offer;
    std::vector<std::uint8_t> payload_types;
    std::vector<RtpMap> maps;
    std::optional<IpAddress> session_addr;
    std::optional<IpAddress> media_addr;
    bool audio_seen = false;

    while (!body.empty()) {
        const std::size_t lf = body.find('\n');
        std::string_view line = body.substr(0, lf);
        // `body` shrinks on each pass, which ends the loop; a last line without a line feed is
        // still read.
        body = lf == std::string_view::npos ? std::string_view{} : body.substr(lf + 1);
        line = util::trim(line);
        if (line.size() < 2) continue;

        if (line.starts_with("m=")) {
            // `audio_seen` is never reset, so once the audio section is closed a second audio line
            // cannot reopen it or replace the port.
            if (audio_seen) {
                section = Section::closed;
            } else if (line.starts_with("m=audio ")) {
                const auto tokens = split_blanks(line.substr(2));
                if (tokens.size() < 3) return std::nullopt;
                std::string_view port = tokens[1];
                // The port may carry a count, as in "49170/2"; only the first number is used.
                port = port.substr(0, port.find('/'));
                auto p = read_number<std::uint16_t>(port);
                if (!p) return std::nullopt;
                offer.port = *p;
                offer.proto = std::string(tokens[2]);
                for (std::size_t i = 3; i < tokens.size(); ++i) {
                    // A format that is not a number up to 255 is dropped without refusing the
                    // offer. 128 to 255 stay in the list and are passed over when choosing.
                    if (auto pt = read_number<std::uint8_t>(tokens[i])) payload_types.push_back(*pt);
                }
                section = Section::audio;
                audio_seen = true;
            } else {
                section = Section::other;
            }
            continue;
        }
        // What another media section says is its own, not the audio stream's.
        if (section == Section::closed || section == Section::other) continue;

        if (line.starts_with("c=")) {
            (section == Section::audio ? media_addr : session_addr) = read_connection(line.substr(2));
        } else if (line.starts_with("a=rtpmap:")) {
            if (auto map = read_rtpmap(line.substr(9))) maps.push_back(std::move(*map));
        } else if (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" ||
                   line == "a=inactive") {
            // The last direction read wins, so one in the audio section overrides a session-level
            // one.
            offer.direction = std::string(line.substr(2));
        }
    }
    if (!audio_seen) return std::nullopt;

    for (const std::uint8_t pt : payload_types) {
        // The caller's rtpmap takes precedence over the fixed table, and the first one wins when a
        // number is mapped twice.
        auto map = std::find_if(maps.begin(), maps.end(), [pt](const RtpMap& m) { return m.payload_type == pt; });
        offer.codecs.push_back(map == maps.end() ? static_codec(pt) : OfferedCodec{pt, map->name, map->clock_hz});
    }
    for (const auto& c : offer.codecs) {
        // Events at another rate are passed over: with 101 at 48000 and 110 at 8000, 110 is taken.
        if (c.name == "TELEPHONE-EVENT" && c.clock_hz == 8000 && c.payload_type <= kMaxPayloadType) {
            offer.telephone_event = c.payload_type;
            break;
        }
    }
    offer.connection = media_addr ? media_addr : session_addr;
    return offer;
}

std::optional<Negotiated> negotiate(const Offer& offer, std::span<const Codec> account_codecs) {
    // The account's list is the outer loop, which makes its order decide: for an account with A
    // then B and an offer of B then A, the result is A.
    for (const Codec codec : account_codecs) {
        for (const auto& c : offer.codecs) {
            if (c.payload_type > kMaxPayloadType) continue;  // cannot be written in an RTP header
            const bool named = c.clock_hz == 8000 && c.name == rtp_name(codec);
            // Matching by number is only for entries without a name. A named entry must match by
            // name, since the caller may give any dynamic number to a codec.
            const bool unnamed_static = c.name.empty() && c.payload_type == payload_type(codec);
            if (named || unnamed_static) return Negotiated{codec, c.payload_type};
        }
    }
    return std::nullopt;
}

std::string_view answer_direction(std::string_view offer_direction) {
    if (offer_direction == "sendonly") return "recvonly";
    if (offer_direction == "recvonly") return "sendonly";
    if (offer_direction == "inactive") return "inactive";
    // Unknown text ends here too. The results are views of literals, so they stay valid after the
    // argument is gone.
    return "sendrecv";
}

std::string answer(const AnswerParams& p) {
    const std::string_view family = p.media_address.is_v6() ? "IP6" : "IP4";
    const std::string addr = p.media_address.to_string();
    const unsigned pt = p.chosen.payload_type;
    std::string out;
    out += "v=0\r\n";
    out += fmt::format("o=Vortell {} {} IN {} {}\r\n", p.session_id, p.session_version, family, addr);
    out += "s=Vortell\r\n";
    out += fmt::format("c=IN {} {}\r\n", family, addr);
    out += "t=0 0\r\n";
    // The event number has to be in the media line as well as in the attributes below, so both
    // places test the same optional.
    if (p.telephone_event) {
        out += fmt::format("m=audio {} RTP/AVP {} {}\r\n", p.port, pt, unsigned{*p.telephone_event});
    } else {
        out += fmt::format("m=audio {} RTP/AVP {}\r\n", p.port, pt);
    }
    out += fmt::format("a=rtpmap:{} {}/8000\r\n", pt, rtp_name(p.chosen.codec));
    if (p.telephone_event) {
        const unsigned te = *p.telephone_event;
        out += fmt::format("a=rtpmap:{} telephone-event/8000\r\n", te);
        out += fmt::format("a=fmtp:{} 0-16\r\n", te);
    }
    out += "a=ptime:20\r\n";
    // Written as it stands, so `direction` must be set before the call and its text must still be
    // alive.
    out += fmt::format("a={}\r\n", p.direction);
    return out;
}

}  // namespace vortell::telephony::sip::sdp
