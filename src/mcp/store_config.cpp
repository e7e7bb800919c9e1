// Checking a configuration before it is saved, the credential rule, and the small helpers of the
// store (placeholders, tokens, fingerprints, vault accounts).
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"
#include "mcp/store.h"
#include "mcp/store_impl.h"
#include "mcp/url.h"
#include "secrets/accounts.h"

namespace vortell::mcp::store {
namespace {

constexpr i18n::Text kNameMissing{"Serverul MCP are nevoie de un nume.", "The MCP server needs a name.",
                                  "Il server MCP ha bisogno di un nome.", "El servidor MCP necesita un nombre."};
// The 60 is written out in all four texts, so a change of kMaxNameChars has to be made here too.
constexpr i18n::Text kNameTooLong{"Numele serverului poate avea cel mult 60 de caractere.",
                                  "The server name can be at most 60 characters long.",
                                  "Il nome del server può avere al massimo 60 caratteri.",
                                  "El nombre del servidor puede tener como máximo 60 caracteres."};
constexpr i18n::Text kBadAddress{"Adresa serverului MCP trebuie să înceapă cu http:// sau https://.",
                                 "The MCP server address must start with http:// or https://.",
                                 "L'indirizzo del server MCP deve iniziare con http:// o https://.",
                                 "La dirección del servidor MCP debe empezar por http:// o https://."};
constexpr i18n::Text kNoCommand{"Introdu comanda care pornește serverul (de ex. npx).",
                                "Enter the command that starts the server (e.g. npx).",
                                "Inserisci il comando che avvia il server (ad es. npx).",
                                "Introduce el comando que inicia el servidor (p. ej. npx)."};
constexpr i18n::Text kNoToken{"Introdu tokenul Bearer.", "Enter the Bearer token.", "Inserisci il token Bearer.",
                              "Introduce el token Bearer."};
constexpr i18n::Text kOauth{"Autentificarea OAuth pentru MCP vine în curând. Folosește un token Bearer sau anteturi.",
                            "OAuth authentication for MCP is coming soon. Use a Bearer token or headers.",
                            "L'autenticazione OAuth per MCP arriverà presto. Usa un token Bearer o le intestazioni.",
                            "La autenticación OAuth para MCP llegará pronto. Usa un token Bearer o encabezados."};
constexpr i18n::Text kBadHeader{"Numele antetului „{}” nu este valid.", "The header name “{}” isn't valid.",
                                "Il nome dell'intestazione «{}» non è valido.",
                                "El nombre del encabezado «{}» no es válido."};
constexpr i18n::Text kHeaderTwice{"Antetul „{}” apare de două ori.", "The header “{}” appears twice.",
                                  "L'intestazione «{}» compare due volte.", "El encabezado «{}» aparece dos veces."};
constexpr i18n::Text kBearerAndAuthorization{
    "Cu un token Bearer, nu adăuga și un antet Authorization.",
    "With a Bearer token, don't also add an Authorization header.",
    "Con un token Bearer, non aggiungere anche un'intestazione Authorization.",
    "Con un token Bearer, no añadas también un encabezado Authorization."};
constexpr i18n::Text kBadVariable{"Numele variabilei de mediu „{}” nu este valid.",
                                  "The environment variable name “{}” isn't valid.",
                                  "Il nome della variabile d'ambiente «{}» non è valido.",
                                  "El nombre de la variable de entorno «{}» no es válido."};
constexpr i18n::Text kVariableTwice{"Variabila „{}” apare de două ori.", "The variable “{}” appears twice.",
                                    "La variabile «{}» compare due volte.", "La variable «{}» aparece dos veces."};
constexpr i18n::Text kClearCredentials{
    "Tokenurile și anteturile secrete se trimit doar prin https:// (prin http:// doar către acest calculator). "
    "Folosește adresa https:// a serverului.",
    "Tokens and secret headers are sent only over https:// (over http:// only to this computer). Use the server's "
    "https:// address.",
    "Token e intestazioni segrete vengono inviati solo tramite https:// (tramite http:// solo a questo computer). "
    "Usa l'indirizzo https:// del server.",
    "Los tokens y los encabezados secretos solo se envían por https:// (por http:// solo a este equipo). Usa la "
    "dirección https:// del servidor."};

constexpr std::string_view kBullets = "••••";  // four U+2022, 12 bytes

bool http_like(McpTransport t) { return t == McpTransport::http || t == McpTransport::sse; }

// An HTTP token (RFC 7230): letters, digits and !#$%&'*+-.^_`|~.
bool is_token(std::string_view name) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kMarks.find(c) != std::string_view::npos;
    });
}

// Accepts ASCII letters, digits and underscores, with no digit in front: "API_KEY2" passes, while
// "2KEY", "MY-KEY" and an empty name don't. Bytes of non-ASCII letters fall outside every range
// and are refused.
bool is_variable_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

AppError invalid(const i18n::Text& t) { return AppError::invalid(t.str()); }
// For texts with {} places. A call without arguments picks the plain overload above, so a fixed
// text isn't run through the formatter.
template <class... A>
AppError invalid(const i18n::Text& t, A&&... args) {
    return AppError::invalid(i18n::format(t, std::forward<A>(args)...));
}

// Trims and lowers the name itself, so it also works on headers that `normalize` hasn't tidied
// yet.
bool is_authorization(std::string_view header) {
    const std::string lower = util::lower_ascii(util::trim(header));
    return lower == "authorization" || lower == "proxy-authorization";
}

}  // namespace

// Only the front is tested, so a bare mask and one followed by the last four characters both
// count.
bool is_placeholder(std::string_view value) { return value.starts_with(kBullets); }

std::string bearer_account(std::string_view id) { return secrets::mcp_bearer_account(id); }
std::string env_account(std::string_view id, std::string_view variable) { return secrets::mcp_env_account(id, variable); }
std::string header_account(std::string_view id, std::string_view header) {
    return secrets::mcp_header_account(id, header);
}

// Trims whatever it looks at, so it gives the same answer for a configuration that hasn't been
// through `normalize`. It judges only the credential rule: a transport without an address passes.
Result<void> refuse_clear_credentials(const McpServerConfig& c) {
    if (!http_like(c.transport)) return {};
    const auto address = url::parse(util::trim(c.url));
    // Three cases end the check early: an address that doesn't parse, which `normalize` turns down
    // before calling this, a scheme other than http, and an address on this computer.
    if (!address || address->scheme != "http" || url::on_this_computer(*address)) return {};
    // A masked token is not blank, so it counts as a credential just like a freshly typed one.
    bool credential = c.auth == McpAuthKind::bearer && !util::trim(c.bearer_token).empty();
    for (const auto& h : c.headers) {
        // A header with a blank name or value carries no credential, even when it is marked
        // secret.
        if (util::trim(h.name).empty() || util::trim(h.value).empty()) continue;
        // With plain http to another computer, an ordinary header "X-Team" passes under bearer or
        // no authentication, but is refused once the kind is `headers`. An Authorization header is
        // refused whether or not it is marked secret.
        credential = credential || h.secret || c.auth == McpAuthKind::headers || is_authorization(h.name);
    }
    if (credential) return fail(invalid(kClearCredentials));
    return {};
}

// Works on its own copy, so a failure leaves the caller's configuration as it was. The first check
// that fails decides the message, so the order of the checks is the order in which a user meets
// the errors.
Result<McpServerConfig> normalize(McpServerConfig c) {
    c.name = std::string(util::trim(c.name));
    if (c.name.empty()) return fail(invalid(kNameMissing));
    // Counts characters, not bytes: 60 times "ă" is 120 bytes and still fits.
    if (utf8::scalar_count(c.name) > kMaxNameChars) return fail(invalid(kNameTooLong));
    c.url = std::string(util::trim(c.url));
    c.command = std::string(util::trim(c.command));
    if (c.cwd) {
        c.cwd = std::string(util::trim(*c.cwd));
        if (c.cwd->empty()) c.cwd.reset();
    }
    // Out-of-range values are corrected without an error: 0 becomes 1000 and 300000 becomes
    // 120000.
    c.timeout_ms = std::clamp(c.timeout_ms, kMinTimeoutMs, kMaxTimeoutMs);

    // Only the field that the transport needs is checked. A server started by a command may keep
    // an unusable address, and one reached over http may have an empty command.
    if (http_like(c.transport)) {
        const auto address = url::parse(c.url);
        if (!address || (address->scheme != "http" && address->scheme != "https") || address->host.empty()) {
            return fail(invalid(kBadAddress));
        }
    } else if (c.command.empty()) {
        return fail(invalid(kNoCommand));
    }
    const bool bearer = c.auth == McpAuthKind::bearer;
    // A mask is enough here, so a server can be saved again without typing its token. Transports
    // that don't use http aren't asked for one.
    if (bearer && http_like(c.transport) && util::trim(c.bearer_token).empty()) return fail(invalid(kNoToken));
    if (c.auth == McpAuthKind::oauth) return fail(AppError::make(ErrorCode::coming_soon, i18n::Phrase(kOauth)));

    std::set<std::string> header_names;
    for (auto& h : c.headers) {
        h.name = std::string(util::trim(h.name));
        if (!is_token(h.name)) return fail(invalid(kBadHeader, h.name));
        // HTTP header names ignore case, so the set holds them in lower case: "X-Key" and "x-key"
        // collide. They would also share one vault account, and one secret would overwrite the
        // other. The header itself keeps the case it was typed in.
        if (!header_names.insert(util::lower_ascii(h.name)).second) return fail(invalid(kHeaderTwice, h.name));
        // The bearer token is itself sent as the Authorization header, so a second one would
        // compete with it.
        if (bearer && util::lower_ascii(h.name) == "authorization") return fail(invalid(kBearerAndAuthorization));
    }
    std::set<std::string> variable_names;
    for (auto& e : c.env) {
        e.name = std::string(util::trim(e.name));
        if (!is_variable_name(e.name)) return fail(invalid(kBadVariable, e.name));
        // Case counts here, unlike for headers: "Token" and "TOKEN" are two variables, in line
        // with vault accounts that keep the case.
        if (!variable_names.insert(e.name).second) return fail(invalid(kVariableTwice, e.name));
    }
    if (!bearer) c.bearer_token.clear();
    // Comes last, so a missing name, a bad address or a faulty header is reported before the
    // credential rule.
    VT_CHECK(refuse_clear_credentials(c));
    return c;
}

// For "Bearer 'abc'" inside double quotes, the first pass removes the double quotes, the second
// removes the prefix and then the single quotes, and the third changes nothing and returns abc.
// Each change shortens the text, so the loop ends.
std::string clean_token(std::string_view text) {
    struct Marks {
        std::string_view open, close;
    };
    static constexpr Marks kQuotes[] = {{"\"", "\""}, {"'", "'"}, {"“", "”"}, {"„", "”"}, {"`", "`"}};
    std::string t(util::trim(text));
    for (;;) {
        const std::string before = t;
        // Seven is the length of "Bearer " with its space. The text is already trimmed, so the
        // bare word "Bearer" doesn't match and stays.
        if (t.starts_with("Bearer ") || t.starts_with("bearer ")) t = std::string(util::trim(std::string_view(t).substr(7)));
        for (const auto& q : kQuotes) {
            // The length test matters for a lone quote, which both starts and ends with the same
            // mark: one byte is less than two, so it stays. Without the test, the length computed
            // below would wrap around. Sizes are in bytes, and a curly quote takes three.
            if (t.size() >= q.open.size() + q.close.size() && t.starts_with(q.open) && t.ends_with(q.close)) {
                t = std::string(util::trim(std::string_view(t).substr(q.open.size(), t.size() - q.open.size() - q.close.size())));
            }
        }
        if (t == before) return t;
    }
}

// Builds one JSON array and hashes its text. JSON quoting keeps neighbouring values apart, so the
// single argument "a b" and the two arguments "a" and "b" give different fingerprints, which plain
// joining wouldn't ensure.
std::string fingerprint(const Resolved& r, std::uint32_t timeout_ms) {
    auto pairs = [](const std::vector<std::pair<std::string, std::string>>& list) {
        json::Value out = json::Value::array();
        // Pairs go in as small arrays in list order, so the same headers in another order give
        // another fingerprint.
        for (const auto& [name, value] : list) out.push_back(json::Value::array({name, value}));
        return out;
    };
    json::Value args = json::Value::array();
    for (const auto& a : r.args) args.push_back(a);
    // Positions are what tell the fields apart, so adding, removing or moving one changes every
    // fingerprint. An absent token or folder is null, which differs from an empty string.
    const json::Value all = json::Value::array({
        std::string(display_name(r.transport)),
        r.url,
        pairs(r.headers),
        r.bearer_token ? json::Value(*r.bearer_token) : json::Value(nullptr),
        r.command,
        args,
        r.cwd ? json::Value(*r.cwd) : json::Value(nullptr),
        pairs(r.env),
        timeout_ms,
    });
    const std::string text = json::dump(all);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    std::string out;
    // Two digits per byte, zero-padded: a byte of 5 becomes "05". Without the padding the length
    // would vary, and different digests could give the same text.
    for (int i = 0; i < 12; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace vortell::mcp::store
