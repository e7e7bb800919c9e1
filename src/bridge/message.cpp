#include "bridge/message.h"

#include "core/i18n.h"

namespace vortell::bridge {
namespace {

constexpr std::string_view kMalformed = "malformed command message";

constexpr i18n::Text kTooDeep{
    "Mesajul comenzii are mai mult de {} niveluri imbricate și nu a fost executat.",
    "The command message is nested more than {} levels deep and was not run.",
    "Il messaggio del comando ha più di {} livelli annidati e non è stato eseguito.",
    "El mensaje del comando tiene más de {} niveles anidados y no se ha ejecutado."};
constexpr i18n::Text kTooLong{
    "Mesajul comenzii are peste {} MB și nu a fost executat.",
    "The command message is larger than {} MB and was not run.",
    "Il messaggio del comando supera {} MB e non è stato eseguito.",
    "El mensaje del comando supera {} MB y no se ha ejecutado."};

// "id" spelled with escapes ("\u0069\u0064") is 12 characters; a longer key is not it.
constexpr std::size_t kMaxIdKeyBytes = 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// The index just past the string that opens at t[i] ('"'), or npos when the text ends inside it.
// Escapes are stepped over, not checked.
std::size_t string_end(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// Whether a member name, with its quotes, reads as "id".
bool names_id(std::string_view quoted) {
    if (quoted == R"("id")") return true;
    if (quoted.size() > kMaxIdKeyBytes || quoted.find('\\') == std::string_view::npos) return false;
    auto key = json::parse(quoted);
    return key && key->is_string() && key->get_ref<const std::string&>() == "id";
}

// The scalar that starts at t[i], read strictly on its own, and the index past it; none when it is
// no scalar, does not read (a lone surrogate, 1e400) or is not followed by ',' or '}'.
std::pair<std::optional<json::Value>, std::size_t> scalar_at(std::string_view t, std::size_t i) {
    std::size_t end = i;
    if (i < t.size() && t[i] == '"') {
        end = string_end(t, i);
        if (end == std::string_view::npos) return {std::nullopt, t.size()};
    } else {
        while (end < t.size() && !is_space(t[end]) && t[end] != ',' && t[end] != '}' && t[end] != ']' &&
               t[end] != '{' && t[end] != '[' && t[end] != '"' && t[end] != ':') {
            ++end;
        }
        if (end == i) return {std::nullopt, i};
    }
    // Only a member that visibly ends counts: a number the text breaks off in ("12" of 123) would
    // answer another request.
    const std::size_t next = skip_space(t, end);
    if (next >= t.size() || (t[next] != ',' && t[next] != '}')) return {std::nullopt, end};
    auto v = json::parse(t.substr(i, end - i));
    if (!v || v->is_object() || v->is_array()) return {std::nullopt, end};
    return {std::move(*v), end};
}

// The message's own "id" when the text is an object whose top-level "id" member holds a scalar
// that reads, whatever is wrong elsewhere in the text (cut off, a bad escape, a number out of
// range, nested too deep). The reader proper is strict; this is only a tolerant look for the
// member so the page's request is still answered under its id. One pass over the text with a
// depth counter: no recursion, and nothing is built but the id itself. Of repeated ids the last
// counts, as in the reader; one that does not read counts as none.
std::optional<json::Value> readable_id(std::string_view t) {
    std::size_t i = skip_space(t, 0);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    std::optional<json::Value> id;
    std::size_t depth = 1;
    for (++i; i < t.size() && depth > 0;) {
        const char c = t[i];
        if (c == '"') {
            const std::size_t end = string_end(t, i);
            if (end == std::string_view::npos) break;
            const std::size_t colon = skip_space(t, end);
            if (depth == 1 && colon < t.size() && t[colon] == ':' && names_id(t.substr(i, end - i))) {
                auto [value, after] = scalar_at(t, skip_space(t, colon + 1));
                id = std::move(value);
                i = after;
            } else {
                i = end;
            }
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        ++i;
    }
    return id;
}

}  // namespace

std::expected<CommandMessage, Refusal> read_command_message(std::string_view text) {
    auto refuse = [text](std::string why) {
        return std::unexpected(Refusal{std::move(why), readable_id(text).value_or(nullptr)});
    };
    if (text.size() > kMaxMessageBytes) return refuse(i18n::format(kTooLong, kMaxMessageBytes >> 20));
    auto parsed = json::parse(text);
    if (!parsed && parsed.error().too_deep) return refuse(i18n::format(kTooDeep, json::kMaxDepth));
    if (!parsed) return refuse(std::string(kMalformed));
    json::Value& m = *parsed;
    if (!m.is_object()) return refuse(std::string(kMalformed));
    auto id = m.find("id");
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) {
        return std::unexpected(Refusal{std::string(kMalformed), id != m.end() ? std::move(*id) : json::Value(nullptr)});
    }
    CommandMessage out;
    out.cmd = std::move(cmd->get_ref<std::string&>());
    if (auto args = m.find("args"); args != m.end()) out.args = std::move(*args);
    if (id != m.end()) out.id = std::move(*id);
    return out;
}

}  // namespace vortell::bridge
