#include "engine/tools/http_tool.h"

#include <algorithm>

#include "core/i18n.h"
#include "engine/common/text_chars.h"
#include "secrets/accounts.h"

namespace vortell::engine::tools {
namespace {

constexpr i18n::Text kNotJson{"Argumentele instrumentului nu sunt JSON valid.", "The tool arguments aren't valid JSON.",
                              "Gli argomenti dello strumento non sono JSON valido.",
                              "Los argumentos de la herramienta no son JSON válido."};
constexpr i18n::Text kNotObject{"Argumentele instrumentului trebuie să fie un obiect JSON.",
                                "The tool arguments must be a JSON object.",
                                "Gli argomenti dello strumento devono essere un oggetto JSON.",
                                "Los argumentos de la herramienta deben ser un objeto JSON."};
constexpr i18n::Text kNotSaved{"Headerul secret „{}” nu este salvat încă.", "The secret header \"{}\" isn't saved yet.",
                               "L'header segreto «{}» non è ancora salvato.",
                               "El header secreto «{}» aún no está guardado."};
constexpr i18n::Text kSecretMissing{
    "Lipsește valoarea secretă a headerului „{}”. Salvează din nou instrumentul.",
    "The secret value of header \"{}\" is missing. Save the tool again.",
    "Manca il valore segreto dell'header «{}». Salva di nuovo lo strumento.",
    "Falta el valor secreto del header «{}». Guarda de nuevo la herramienta."};
// An argument that would turn a piece of the tool's address into "." or "..".
constexpr i18n::Text kDotSegment{
    "Argumentul „{}” nu poate face dintr-o parte a adresei instrumentului doar puncte („.” sau „..”).",
    "The argument \"{}\" can't turn a part of the tool's address into dots only (\".\" or \"..\").",
    "L'argomento «{}» non può ridurre una parte dell'indirizzo dello strumento a soli punti («.» o «..»).",
    "El argumento «{}» no puede dejar una parte de la dirección de la herramienta solo con puntos («.» o «..»)."};
constexpr i18n::Text kTruncated{"{}… (trunchiat)", "{}… (truncated)", "{}… (troncato)", "{}… (truncado)"};

// The four bullets that begin the masked form of a secret kept in the vault.
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
        s.replace(at, what.size(), with);
    }
}

// Whether a piece of a URL reads as a dot segment ("." or "..", or more dots) once "%2E" is
// decoded, as servers do before they resolve a path.
bool dots_only(std::string_view seg) {
    if (seg.empty()) return false;
    for (std::size_t i = 0; i < seg.size();) {
        if (seg[i] == '.') {
            ++i;
        } else if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// The "/"-separated pieces of the part of a URL before its query or fragment: the scheme, the
// address and every path segment.
std::vector<std::string_view> address_pieces(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    std::vector<std::string_view> out;
    for (std::size_t from = 0;;) {
        const auto slash = url.find('/', from);
        out.push_back(url.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    return out;
}

// Placeholder values never hold "/", "?" or "#" (they are percent-encoded), so the filled URL has
// the pieces of the tool's own URL. A piece that is only dots after filling must have been
// written so by the owner; otherwise an argument made it, and could climb the path or stand in
// for the host.
bool arguments_made_dot_piece(std::string_view tool_url, std::string_view filled) {
    const auto before = address_pieces(tool_url);
    const auto after = address_pieces(filled);
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (!dots_only(after[i])) continue;
        if (before.size() != after.size() || before[i] != after[i]) return true;
    }
    return false;
}

}  // namespace

std::string value_to_string(const json::Value& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return json::dump(value);
}

std::optional<std::string> arg_str(std::string_view arguments, std::string_view key) {
    auto parsed = json::parse(arguments);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    std::string s = it->get<std::string>();
    if (util::trim(s).empty()) return std::nullopt;
    return s;
}

i18n::Phrase truncated(std::string_view s, std::size_t max_chars) {
    std::string head = text::first_chars(s, max_chars);
    if (head.size() == s.size()) return i18n::Phrase::verbatim(std::move(head));
    return i18n::Phrase(kTruncated, std::move(head));
}

std::string truncate(std::string_view s, std::size_t max_chars, std::uint8_t text_lang) {
    return truncated(s, max_chars).in(static_cast<i18n::UiLanguage>(text_lang > 3 ? 0 : text_lang));
}

std::string PreparedRequest::scrub(std::string_view text) const {
    std::vector<std::string_view> secrets;
    for (const auto& h : headers) {
        if (!h.secret) continue;
        const std::string_view v = util::trim(h.value);
        if (v.empty()) continue;
        secrets.push_back(v);
        // "Bearer <token>", "Basic <credentials>": a service may echo the token alone.
        if (const auto space = v.find(' '); space != std::string_view::npos) {
            const std::string_view token = util::trim(v.substr(space + 1));
            if (token.size() >= 8) secrets.push_back(token);
        }
    }
    // Longest first, so a whole value is hidden before its token.
    std::sort(secrets.begin(), secrets.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out(text);
    for (const auto s : secrets) replace_all(out, s, kMask);
    return out;
}

std::variant<PreparedRequest, i18n::Phrase> prepare_request(const models::ToolDef& tool, std::string_view arguments,
                                                            const std::optional<std::string>& agent_id,
                                                            const secrets::Secrets& vault) {
    // 1. Arguments: an object; nothing at all counts as an empty one.
    json::Value args = json::Value::object();
    if (const auto trimmed = util::trim(arguments); !trimmed.empty()) {
        auto parsed = json::parse(trimmed);
        if (!parsed) return i18n::Phrase(kNotJson);
        if (!parsed->is_object()) return i18n::Phrase(kNotObject);
        args = std::move(*parsed);
    }

    // 2. URL placeholders, in key order; a used argument is not sent again.
    PreparedRequest req;
    req.method = tool.method;
    const std::string tool_url(util::trim(tool.url));
    req.url = tool_url;
    std::vector<std::string> used;
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string placeholder = "{" + it.key() + "}";
        if (req.url.find(placeholder) == std::string::npos) continue;
        replace_all(req.url, placeholder, percent_encode(value_to_string(it.value())));
        used.push_back(it.key());
    }
    if (!used.empty() && arguments_made_dot_piece(tool_url, req.url)) {
        // Name the argument most likely at fault: the first whose value is dots or nothing.
        std::string culprit = used.front();
        for (const auto& key : used) {
            const auto v = percent_encode(value_to_string(args[key]));
            if (v.empty() || dots_only(v)) {
                culprit = key;
                break;
            }
        }
        return i18n::Phrase(kDotSegment, culprit);
    }
    for (const auto& key : used) args.erase(key);

    // 3. Headers, in the tool's order; masked secrets come from the vault.
    for (const auto& h : tool.headers) {
        const std::string name(util::trim(h.name));
        if (name.empty()) continue;
        std::string value = h.value;
        if (h.secret && value.size() > 11 && value.starts_with(kMask)) {
            if (!agent_id) return i18n::Phrase(kNotSaved, name);
            auto stored = vault.get(secrets::tool_header_account(*agent_id, tool.id, name));
            if (!stored) return stored.error().said();
            if (!*stored) return i18n::Phrase(kSecretMissing, name);
            value = std::move(**stored);
        }
        if (value.empty()) continue;
        req.headers.push_back({name, std::move(value), h.secret});
    }

    // 4. The remaining arguments: the query of GET and DELETE, the body of the others.
    using M = models::HttpMethod;
    if (tool.method == M::get || tool.method == M::del) {
        for (auto it = args.begin(); it != args.end(); ++it) req.query.emplace_back(it.key(), value_to_string(it.value()));
    } else {
        req.body = std::move(args);
    }
    return req;
}

}  // namespace vortell::engine::tools
