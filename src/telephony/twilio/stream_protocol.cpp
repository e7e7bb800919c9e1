/*
 * Turns Twilio's text messages into typed values and assembles the outgoing ones.
 * `read_start_text` handles messages until the start has come, `read_event` those after it. Both
 * look fields up through helpers that return null for a missing or wrongly typed field, so a
 * malformed message ends as `give_up` or `Ignored`. Outgoing texts are joined from fixed pieces
 * around the stream SID, which is escaped beforehand.
 */
#include "telephony/twilio/stream_protocol.h"

#include <charconv>

#include "core/base64.h"

namespace vortell::telephony::twilio {

namespace {

// Any valid JSON passes, an array included; the object checks in the two lookups below turn the
// others away.
std::optional<json::Value> parse_object(std::string_view text) {
    auto v = json::parse_or_discarded(text);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The string at `key` of an object, or none.
const std::string* string_at(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// As with `string_at`, the pointer leads into `v` and is good only while that value lives
// unchanged, which is why the readers copy what they return.
const json::Value* object_at(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    if (it == v.end() || !it->is_object()) return nullptr;
    return &*it;
}

}  // namespace

std::variant<StartInfo, StartWait> read_start_text(std::string_view text) {
    auto v = parse_object(text);
    if (!v) return StartWait::give_up;
    const std::string* event = string_at(*v, "event");
    if (!event) return StartWait::give_up;
    if (*event == "connected") return StartWait::keep_reading;
    if (*event != "start") return StartWait::give_up;
    const json::Value* start = object_at(*v, "start");
    StartInfo info;
    // The SID at the top level wins; the one inside "start" is used only when the first is missing
    // or not a string.
    if (const std::string* sid = string_at(*v, "streamSid")) {
        info.stream_sid = *sid;
    } else if (const std::string* inner = start ? string_at(*start, "streamSid") : nullptr) {
        info.stream_sid = *inner;
    } else {
        return StartWait::give_up;
    }
    // A missing call SID does not stop the stream, but the transport then can neither transfer the
    // call nor end it through REST.
    if (const std::string* call = start ? string_at(*start, "callSid") : nullptr) info.call_sid = *call;
    const json::Value* params = start ? object_at(*start, "customParameters") : nullptr;
    const std::string* token = params ? string_at(*params, "token") : nullptr;
    if (!token) return StartWait::give_up;
    info.token = *token;
    return info;
}

StreamEvent read_event(std::string_view text, std::string& media_bytes) {
    auto v = parse_object(text);
    if (!v) return Ignored{};
    const std::string* event = string_at(*v, "event");
    if (!event) return Ignored{};
    if (*event == "media") {
        const json::Value* media = object_at(*v, "media");
        if (!media) return Ignored{};
        // A track that is absent or not a string counts as the caller's; only a string other than
        // "inbound" is turned away.
        if (auto it = media->find("track"); it != media->end() && it->is_string() &&
                                            it->get_ref<const std::string&>() != "inbound")
            return Ignored{};
        const std::string* payload = string_at(*media, "payload");
        // The buffer holds this message's audio only when `Media` is returned, so it should not be
        // read after `Ignored`.
        if (!payload || !base64::decode_into(*payload, media_bytes)) return Ignored{};
        return Media{};
    }
    if (*event == "mark") {
        const json::Value* mark = object_at(*v, "mark");
        const std::string* name = mark ? string_at(*mark, "name") : nullptr;
        if (!name) return Ignored{};
        return Mark{*name};
    }
    if (*event == "dtmf") {
        const json::Value* dtmf = object_at(*v, "dtmf");
        const std::string* digit = dtmf ? string_at(*dtmf, "digit") : nullptr;
        // The size is in bytes, so "12" is ignored, and so is a single character that takes two
        // bytes in UTF-8.
        if (!digit || digit->size() != 1) return Ignored{};
        return Dtmf{*digit};
    }
    if (*event == "stop") return Stop{};
    return Ignored{};
}

// "a7" and "a+7" both give 7; "a", "a-1", "a7x" and a number too large for 64 bits give none.
std::optional<std::uint64_t> mark_number(std::string_view name) {
    if (!name.starts_with('a')) return std::nullopt;
    name.remove_prefix(1);
    // `from_chars` does not accept a plus sign, so it is removed first.
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // The end check refuses trailing characters, which `from_chars` would otherwise leave unread
    // while reporting success.
    if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return n;
}

// Text that is not UTF-8 (a malformed stream SID) is written with U+FFFD in place of the bad
// bytes rather than failing.
std::string json_msg(const json::Value& value) { return json::dump(value); }

// The stored text already has its quotes and escapes, so the methods below insert it without
// adding quotes.
OutgoingMessages::OutgoingMessages(std::string_view stream_sid) : sid_json_(json_msg(json::Value(std::string(stream_sid)))) {}

// `out` is appended to, not cleared. The payload needs no escaping because the Base64 alphabet has
// no character that JSON escapes.
void OutgoingMessages::media(std::string_view mulaw, std::string& out) const {
    out += R"({"event":"media","media":{"payload":")";
    base64::encode_into(mulaw, out);
    out += R"("},"streamSid":)";
    out += sid_json_;
    out += '}';
}

// The name is escaped on each call: "a1" on stream "MZ1" gives
// {"event":"mark","mark":{"name":"a1"},"streamSid":"MZ1"}.
std::string OutgoingMessages::mark(std::string_view name) const {
    std::string out = R"({"event":"mark","mark":{"name":)";
    out += json_msg(json::Value(std::string(name)));
    out += R"(},"streamSid":)";
    out += sid_json_;
    out += '}';
    return out;
}

std::string OutgoingMessages::clear() const {
    std::string out = R"({"event":"clear","streamSid":)";
    out += sid_json_;
    out += '}';
    return out;
}

}  // namespace vortell::telephony::twilio
