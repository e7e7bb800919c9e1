/*
 * Checks a SIP account's settings and returns them in normalised form, or the first error met. The
 * configuration comes in by value and is rewritten field by field: blanks are trimmed, a port is
 * split from the server, some numbers are clamped and codecs are made unique. The order matters
 * where a check depends on an earlier clean-up, as with the header name that is trimmed before it
 * is required. A separate function refuses account kinds that the application manages itself.
 */
#include "telephony/sip/validate.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "core/i18n.h"
#include "core/util.h"
#include "db/text_bounds.h"
#include "telephony/sip/uri_text.h"

namespace vortell::telephony::sip {
namespace {

constexpr i18n::Text kLabel{"Dă un nume conexiunii (ex. „Asterisk birou”).",
                            "Give the connection a name (e.g. “Office Asterisk”).",
                            "Dai un nome alla connessione (es. «Asterisk ufficio»).",
                            "Ponle un nombre a la conexión (p. ej. «Asterisk oficina»)."};
constexpr i18n::Text kLabelField{"Numele conexiunii", "The connection's name", "Il nome della connessione",
                                 "El nombre de la conexión"};
constexpr i18n::Text kIpTrunk{
    "Trunchiul pe IP (fără înregistrare) va fi disponibil în curând: cere un IP public.",
    "IP-based trunks (no registration) are coming soon: they need a public IP.",
    "I trunk su IP (senza registrazione) sono in arrivo: richiedono un IP pubblico.",
    "Los trunks por IP (sin registro) llegarán pronto: requieren una IP pública."};
constexpr i18n::Text kServer{
    "Serverul SIP e un nume de domeniu sau o adresă IP (ex. 192.168.1.20 sau pbx.example.com).",
    "The SIP server is a domain name or an IP address (e.g. 192.168.1.20 or pbx.example.com).",
    "Il server SIP è un nome di dominio o un indirizzo IP (es. 192.168.1.20 o pbx.example.com).",
    "El servidor SIP es un nombre de dominio o una dirección IP (p. ej. 192.168.1.20 o pbx.example.com)."};
constexpr i18n::Text kUser{"Utilizatorul SIP (extensia) e obligatoriu, fără spații sau „@”.",
                           "The SIP user (extension) is required, with no spaces or “@”.",
                           "L'utente SIP (interno) è obbligatorio, senza spazi né «@».",
                           "El usuario SIP (extensión) es obligatorio, sin espacios ni «@»."};
constexpr i18n::Text kHeader{"Scrie numele headerului din care se citește numărul apelat.",
                             "Enter the name of the header the called number is read from.",
                             "Inserisci il nome dell'header da cui si legge il numero chiamato.",
                             "Escribe el nombre del header del que se lee el número llamado."};
// The bounds are written out here, so they have to follow kExpiresMin and kExpiresMaxGeneric when
// those change.
constexpr i18n::Text kExpiry{"Expirarea înregistrării trebuie să fie între 60 și 7200 de secunde.",
                             "Registration expiry must be between 60 and 7200 seconds.",
                             "La scadenza della registrazione deve essere tra 60 e 7200 secondi.",
                             "La caducidad del registro debe estar entre 60 y 7200 segundos."};
constexpr i18n::Text kCodecs{"Alege cel puțin un codec (G.722, PCMU sau PCMA).",
                             "Choose at least one codec (G.722, PCMU or PCMA).",
                             "Scegli almeno un codec (G.722, PCMU o PCMA).",
                             "Elige al menos un códec (G.722, PCMU o PCMA)."};

constexpr i18n::Text kManagedTelnyx{
    "Conexiunea Telnyx o administrează aplicația: folosește „Reia conectarea” sau „Deconectează” la Telnyx.",
    "The app manages the Telnyx connection: use “Reconnect” or “Disconnect” on Telnyx.",
    "La connessione Telnyx è gestita dall'app: usa «Ricollega» o «Scollega» su Telnyx.",
    "La conexión de Telnyx la gestiona la app: usa «Volver a conectar» o «Desconectar» en Telnyx."};
constexpr i18n::Text kManagedZadarma{
    "Conexiunea Zadarma o administrează aplicația: folosește „Reia conectarea” sau „Deconectează” la Zadarma.",
    "The app manages the Zadarma connection: use “Reconnect” or “Disconnect” on Zadarma.",
    "La connessione Zadarma è gestita dall'app: usa «Ricollega» o «Scollega» su Zadarma.",
    "La conexión de Zadarma la gestiona la app: usa «Volver a conectar» o «Desconectar» en Zadarma."};

// The bare std::unexpected converts to any Result type, which lets validate and managed share it.
std::unexpected<AppError> invalid(const i18n::Text& text) { return fail(AppError::invalid(text.str())); }

// Compares directly instead of calling std::isdigit, whose behaviour is undefined for negative
// char values such as UTF-8 bytes where char is signed.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Trimmed; blank becomes absent.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view t = util::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The host is a view into the text given to split_server and is valid only while that text is
// unchanged.
struct ServerParts {
    std::string_view host;
    std::optional<std::uint16_t> port;
};

// "sips:"/"sip:" prefixes removed, then a ":digits" suffix split off when it is the only ':'
// (an IPv6 address or "host:letters" stays whole). Digits beyond 16 bits are dropped, the host
// is still cut there.
ServerParts split_server(std::string_view text) {
    std::string_view s = util::trim(text);
    s = strip_prefixes(s, "sips:");
    s = strip_prefixes(s, "sip:");
    // Trimmed a second time because blanks may follow the prefix, as in "sip: pbx.example.com".
    s = util::trim(s);
    const auto colon = s.rfind(':');
    // Two colons or more mean an address such as 2001:db8::1, whose last group must not be taken
    // for a port. "sip:pbx.example.com:5070" has one left after the prefix and gives the host
    // pbx.example.com and port 5070.
    if (colon == std::string_view::npos || s.find(':') != colon) return {s, std::nullopt};
    const std::string_view tail = s.substr(colon + 1);
    if (tail.empty() || !std::all_of(tail.begin(), tail.end(), is_ascii_digit)) return {s, std::nullopt};
    ServerParts parts{s.substr(0, colon), std::nullopt};
    std::uint16_t port = 0;
    // For "pbx:99999" from_chars reports a value out of range for 16 bits, so the port stays
    // absent while the host is already "pbx".
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), port);
    if (ec == std::errc() && end == tail.data() + tail.size()) parts.port = port;
    return parts;
}

}  // namespace

Result<SipConfig> validate(SipAccountKind kind, std::string_view label, SipConfig config) {
    // The label is checked in trimmed form but not handed back; the result carries just the
    // configuration.
    if (util::trim(label).empty()) return invalid(kLabel);
    VT_CHECK(db::text_bounds::check_length(util::trim(label), db::text_bounds::kLabelChars, kLabelField));
    // Refused before the other fields are looked at, so the user is not asked to correct a server
    // or user name for a mode that cannot be used yet.
    if (config.mode == SipMode::ip_trunk) return fail(AppError::make(ErrorCode::coming_soon, i18n::Phrase(kIpTrunk)));

    const ServerParts server = split_server(config.server);
    // Besides blanks this rejects characters that would end or split the host part of a SIP URI.
    if (server.host.empty() || has_any(server.host, " \t\r\n/;@")) return invalid(kServer);
    // The host views the string being replaced. The temporary copy is built first, which makes the
    // assignment work, but server.host must not be used after it.
    config.server = std::string(server.host);
    // A port typed in its own field wins over one written after the host.
    if (server.port && !config.port) config.port = server.port;
    // Done after the two sources are merged, so a 0 from either one means that no port was given.
    if (config.port == std::uint16_t{0}) config.port.reset();

    config.username = std::string(util::trim(config.username));
    // In a SIP URI ":" separates a password from the user and "@" ends the user part, so neither
    // may appear in the name.
    if (config.username.empty() || has_any(config.username, ":; \t@")) return invalid(kUser);

    config.auth_username = trimmed_or_none(config.auth_username);
    config.realm = trimmed_or_none(config.realm);
    config.did_header = trimmed_or_none(config.did_header);
    config.outbound_proxy = trimmed_or_none(config.outbound_proxy);
    if (config.outbound_proxy) {
        // Only "sip:" goes: "sips:" names a different scheme the proxy is reached by.
        const std::string_view proxy = strip_prefixes(*config.outbound_proxy, "sip:");
        // The view points into the optional being assigned, so a new string is built from it
        // first. "sip:proxy.example.com" becomes "proxy.example.com", and a bare "sip:" leaves no
        // proxy.
        config.outbound_proxy = proxy.empty() ? std::nullopt : std::optional<std::string>(proxy);
    }
    // The name has been trimmed by now, so one made of blanks counts as missing. Other sources do
    // not need it.
    if (config.did_source == DidSource::header && !config.did_header) return invalid(kHeader);

    auto& expires = config.register_expires;
    // For the carrier kinds an expiry out of range is silently moved to the nearest bound, one
    // kind having its own minimum. For a generic account it is an error, so the user sees that the
    // value was not accepted.
    switch (kind) {
        case SipAccountKind::telnyx:
        case SipAccountKind::zadarma: expires = std::clamp(expires, kExpiresMin, kExpiresMaxCarrier); break;
        case SipAccountKind::twilio: expires = std::clamp(expires, kExpiresMinTwilio, kExpiresMaxCarrier); break;
        case SipAccountKind::generic:
            if (expires < kExpiresMin || expires > kExpiresMaxGeneric) return invalid(kExpiry);
            break;
    }
    config.keepalive_interval_s = std::clamp(config.keepalive_interval_s, kKeepaliveMin, kKeepaliveMax);

    std::vector<Codec> codecs;
    // Keeps the first occurrence and the given order: PCMA, G.722, PCMA becomes PCMA, G.722. The
    // search is linear, which suits a list this short.
    for (Codec c : config.codecs) {
        if (std::find(codecs.begin(), codecs.end(), c) == codecs.end()) codecs.push_back(c);
    }
    if (codecs.empty()) return invalid(kCodecs);
    config.codecs = std::move(codecs);

    // A 0 becomes 1, so an account can take at least one call, and values above the cap are
    // lowered to it.
    config.max_calls = std::clamp(config.max_calls, std::uint32_t{1}, kMaxCallsCap);
    return config;
}

// Success means that the account is not managed by the application. The remaining kinds are listed
// instead of using a default, so a compiler that warns about unhandled enumerators points here
// when a kind is added.
Result<void> managed(SipAccountKind kind) {
    switch (kind) {
        case SipAccountKind::telnyx: return invalid(kManagedTelnyx);
        case SipAccountKind::zadarma: return invalid(kManagedZadarma);
        case SipAccountKind::twilio:
        case SipAccountKind::generic: break;
    }
    return {};
}

}  // namespace vortell::telephony::sip
