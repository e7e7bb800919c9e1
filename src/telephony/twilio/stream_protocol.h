// The Twilio Media Streams protocol: JSON text messages over the call's WebSocket, audio as
// standard Base64 of G.711 mu-law at 8 kHz.
//
//   from Twilio:  connected, start {streamSid, start:{callSid, customParameters:{token}}},
//                 media {media:{track, payload}}, mark {mark:{name}}, dtmf {dtmf:{digit}}, stop
//   to Twilio:    media {media:{payload}, streamSid}, mark {mark:{name}, streamSid},
//                 clear {streamSid}; each the compact JSON text of an object with its keys in
//                 alphabetical order
//
// Everything here is pure: a message in, a reading out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace vortell::telephony::twilio {

// The stream carries 8 kHz mu-law; the engine works at 16 kHz.
inline constexpr std::uint32_t kTwilioRateHz = 8000;
inline constexpr std::uint32_t kEngineRateHz = 16000;
// One media message carries at most this many mu-law bytes (200 ms).
inline constexpr std::size_t kMaxMediaBytes = 1600;
// The mark whose echo says Twilio played the agent's last audio.
inline constexpr std::string_view kEndMark = "end";

// What the stream's "start" message gives.
struct StartInfo {
    std::string stream_sid;
    std::string call_sid;  // empty when absent
    std::string token;
    bool operator==(const StartInfo&) const = default;
};

// How the wait for "start" takes one text message: the start, go on reading ("connected"), or
// give up (not JSON, another event, no "event", a start without its stream SID or token).
enum class StartWait { keep_reading, give_up };
std::variant<StartInfo, StartWait> read_start_text(std::string_view text);

// The events that matter once the stream runs; anything else is `Ignored`.
struct Ignored {};
// Caller audio: the decoded mu-law bytes are in the caller's buffer.
struct Media {};
struct Mark {
    std::string name;
};
struct Dtmf {
    std::string digit;  // exactly one byte
};
struct Stop {};
using StreamEvent = std::variant<Ignored, Media, Mark, Dtmf, Stop>;

// Reads one text message. A "media" message of the inbound track (or without a track) whose
// payload decodes leaves its bytes in `media_bytes` (capacity reused); one of another track or
// with a payload that is not canonical Base64 is ignored, as are text that is not JSON and
// unknown events.
StreamEvent read_event(std::string_view text, std::string& media_bytes);

// The number of a playback mark "a{n}" (an optional "+" before the digits); none for other names.
std::optional<std::uint64_t> mark_number(std::string_view name);

// A WebSocket text message: the compact JSON text of `value`, keys in alphabetical order.
std::string json_msg(const json::Value& value);

// The messages to Twilio for one stream, with the stream SID's JSON form computed once.
class OutgoingMessages {
public:
    explicit OutgoingMessages(std::string_view stream_sid);
    // Appends {"event":"media","media":{"payload":…},"streamSid":…} to `out`, the payload the
    // Base64 of `mulaw` (at most `kMaxMediaBytes`).
    void media(std::string_view mulaw, std::string& out) const;
    std::string mark(std::string_view name) const;
    std::string clear() const;

private:
    std::string sid_json_;
};

}  // namespace vortell::telephony::twilio
