/*
 * Builds the JSON and plain texts that carry replies and events to a front end, turning failures
 * into a fixed error reply. `reply_text` makes the text for each kind of reply, and `answer_text`
 * wraps that text in an envelope with the request's id. Values are serialized through
 * `dump_lossy`, which reports a failure as an empty optional, so callers choose a fallback instead
 * of catching.
 */
#include "bridge/reply_text.h"

#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"

namespace vortell::bridge {
namespace {

constexpr i18n::Text kUnsendable{"Răspunsul comenzii nu a putut fi trimis.", "The command's answer couldn't be sent.",
                                 "Non è stato possibile inviare la risposta del comando.",
                                 "No se pudo enviar la respuesta del comando."};

// One body for both JSON types. The catch keeps the `noexcept` promise: an exception escaping here
// would terminate the process.
template <class Json>
std::optional<std::string> dump_lossy(const Json& value) noexcept {
    try {
        return json::dump(value);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> json_text(const json::Ordered& value) noexcept { return dump_lossy(value); }
std::optional<std::string> json_text(const json::Value& value) noexcept { return dump_lossy(value); }

std::string clean_text(std::string_view text) {
    if (utf8::well_formed(text)) return std::string(text);
    return util::utf8_lossy(text);
}

ReplyText unsendable_reply() noexcept {
    ReplyText out;
    out.kind = CommandReply::Kind::error;
    out.error = AppError::make(ErrorCode::internal, i18n::Phrase(kUnsendable));
    // The literal stands in when even this small error cannot be serialized, so the text is still
    // a valid error object.
    out.text = dump_lossy(out.error.to_json()).value_or(R"({"code":"internal","message":""})");
    return out;
}

// An exception in any branch lands in the empty catch and falls through to `unsendable_reply`,
// just as a failed serialization does.
ReplyText reply_text(const CommandReply& reply) noexcept {
    try {
        ReplyText out;
        out.kind = reply.kind;
        switch (reply.kind) {
            case CommandReply::Kind::result: {
                auto text = json_text(reply.result);
                if (!text) return unsendable_reply();
                out.text = std::move(*text);
                return out;
            }
            case CommandReply::Kind::error: {
                out.error = reply.error;
                // Cleaned before serializing, so `out.error` and the JSON in `out.text` carry the
                // same message.
                out.error.message = clean_text(reply.error.message);
                auto text = json_text(out.error.to_json());
                if (!text) return unsendable_reply();
                out.text = std::move(*text);
                return out;
            }
            case CommandReply::Kind::rejected:
                // Plain text, not JSON: whoever embeds it must quote it, as `answer_text` does.
                out.text = clean_text(reply.rejection);
                return out;
        }
    } catch (...) {
    }
    return unsendable_reply();
}

// Results and errors are already JSON and are spliced in as they are: id 7 with result [1] gives
// {"id":7,"ok":true,"result":[1]}.
std::string answer_text(const json::Value& id, const CommandReply& reply) noexcept {
    const ReplyText r = reply_text(reply);
    try {
        // The id came in as JSON, so it goes back out as such.
        std::string out = R"({"id":)" + json_text(id).value_or("null");
        switch (r.kind) {
            case CommandReply::Kind::result: out += R"(,"ok":true,"result":)" + r.text; break;
            case CommandReply::Kind::error: out += R"(,"ok":false,"error":)" + r.text; break;
            case CommandReply::Kind::rejected:
                // The refusal becomes a JSON string here, so quotes or backslashes in it cannot
                // break the envelope.
                out += R"(,"ok":false,"error":)" + json_text(json::Value(r.text)).value_or(R"("")");
                break;
        }
        out += '}';
        return out;
    } catch (...) {
        // Not even the answer fits: the smallest one that still names the request.
        return R"({"id":)" + json_text(id).value_or("null") + R"(,"ok":false,"error":)" + unsendable_reply().text + "}";
    }
}

// The name is escaped as a JSON string, but the payload is inserted without being parsed, so the
// caller must pass valid JSON. Event "x" with an empty payload gives {"event":"x","payload":null}.
std::string event_text(std::string_view event, std::string_view payload_json) {
    std::string text = R"({"event":)";
    text += json_text(json::Value(std::string(event))).value_or(R"("")");
    text += R"(,"payload":)";
    if (payload_json.empty()) {
        text += "null";
    } else if (utf8::well_formed(payload_json)) {
        text += payload_json;  // the usual case, and frequent (levels, partial transcripts): no copy
    } else {
        text += util::utf8_lossy(payload_json);
    }
    text += '}';
    return text;
}

}  // namespace vortell::bridge
