/*
 * Sends provider requests and turns what comes back into JSON, a stream of PCM audio or an error
 * phrased for the user. Every request goes through one send step, which hands back a 2xx response
 * with its body unread and converts anything else into an AppError; the JSON reader builds on that
 * step, while the audio stream takes over a response already obtained. Errors are kept as phrases
 * with the provider's name and words as arguments, so the language can be chosen when they are
 * read. The audio reader runs as its own coroutine and owns the response until the stream ends,
 * fails or loses its consumer.
 */
#include "providers/http.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/util.h"

namespace vortell::providers::http {

namespace asio = boost::asio;
namespace net = platform::http;
using i18n::Text;

namespace {

constexpr Text kNotJson{"{} a trimis un răspuns care nu este JSON valid.",
                        "{} sent a response that isn't valid JSON.",
                        "{} ha inviato una risposta che non è un JSON valido.",
                        "{} ha enviado una respuesta que no es un JSON válido."};
// Starts with a space because it is attached directly after a finished sentence; when there is no
// detail, an empty phrase takes its place and no stray space is left.
constexpr Text kDetails{" Detaliu: {}", " Details: {}", " Dettagli: {}", " Detalles: {}"};
// Uses numbered placeholders because the provider's name appears twice; {1} is the optional
// detail.
constexpr Text kNoCredit{
    "Contul {0} nu mai are credit sau a atins limita de plată. Verifică facturarea în contul {0}.{1}",
    "Your {0} account is out of credit or has reached its spending limit. Check billing in your {0} account.{1}",
    "Il tuo account {0} ha esaurito il credito o ha raggiunto il limite di spesa. Controlla la fatturazione nel tuo account {0}.{1}",
    "Tu cuenta de {0} se ha quedado sin crédito o ha alcanzado el límite de gasto. Comprueba la facturación en tu cuenta de {0}.{1}"};
constexpr Text kBadKey{
    "{} a respins cheia API ({}). Verifică sau înlocuiește cheia în Furnizori cloud.{}",
    "{} rejected the API key ({}). Check or replace the key in Cloud providers.{}",
    "{} ha rifiutato la chiave API ({}). Controlla o sostituisci la chiave in Fornitori cloud.{}",
    "{} ha rechazado la clave API ({}). Comprueba o sustituye la clave en Proveedores en la nube.{}"};
constexpr Text kForbidden{
    "{} a refuzat accesul (403): cheia nu are permisiune pentru această operație sau model.{}",
    "{} denied access (403): the key isn't allowed to use this operation or model.{}",
    "{} ha negato l'accesso (403): la chiave non ha i permessi per questa operazione o questo modello.{}",
    "{} ha denegado el acceso (403): la clave no tiene permiso para esta operación o este modelo.{}"};
constexpr Text kNotFound{
    "{} nu găsește resursa cerută (404) — de obicei modelul sau vocea nu există pentru acest cont.{}",
    "{} can't find the requested resource (404) — usually the model or voice isn't available for this account.{}",
    "{} non trova la risorsa richiesta (404): di solito il modello o la voce non esiste per questo account.{}",
    "{} no encuentra el recurso solicitado (404): normalmente el modelo o la voz no existe para esta cuenta.{}"};
constexpr Text kStatusTimeout{"{} nu a răspuns la timp ({}).{}", "{} didn't respond in time ({}).{}",
                              "{} non ha risposto in tempo ({}).{}", "{} no ha respondido a tiempo ({}).{}"};
constexpr Text kTooLarge413{"Cererea este prea mare pentru {} (413).{}", "The request is too large for {} (413).{}",
                            "La richiesta è troppo grande per {} (413).{}",
                            "La solicitud es demasiado grande para {} (413).{}"};
constexpr Text kRateLimited{
    "{} limitează cererile (429): prea multe cereri într-un timp scurt. Reîncearcă peste câteva secunde.{}",
    "{} is rate limiting requests (429): too many requests in a short time. Try again in a few seconds.{}",
    "{} sta limitando le richieste (429): troppe richieste in poco tempo. Riprova tra qualche secondo.{}",
    "{} está limitando las solicitudes (429): demasiadas solicitudes en poco tiempo. Vuelve a intentarlo dentro de unos segundos.{}"};
constexpr Text kUnavailable{"{} are o problemă temporară ({}). Reîncearcă puțin mai târziu.{}",
                            "{} is having a temporary problem ({}). Try again a bit later.{}",
                            "{} ha un problema temporaneo ({}). Riprova tra poco.{}",
                            "{} tiene un problema temporal ({}). Vuelve a intentarlo un poco más tarde.{}"};
constexpr Text kRejected{"{} a refuzat cererea ({}).{}", "{} rejected the request ({}).{}",
                         "{} ha rifiutato la richiesta ({}).{}", "{} ha rechazado la solicitud ({}).{}"};
constexpr Text kTransportTimeout{
    "{} nu a răspuns la timp. Verifică conexiunea la internet și reîncearcă.",
    "{} didn't respond in time. Check your internet connection and try again.",
    "{} non ha risposto in tempo. Controlla la connessione a internet e riprova.",
    "{} no ha respondido a tiempo. Comprueba la conexión a internet y vuelve a intentarlo."};
constexpr Text kConnect{"Nu mă pot conecta la {}. Verifică conexiunea la internet.",
                        "Can't connect to {}. Check your internet connection.",
                        "Impossibile connettersi a {}. Controlla la connessione a internet.",
                        "No se puede conectar con {}. Comprueba la conexión a internet."};
constexpr Text kCutOff{"Răspunsul de la {} s-a întrerupt sau este invalid.",
                       "The response from {} was cut off or is invalid.",
                       "La risposta di {} si è interrotta o non è valida.",
                       "La respuesta de {} se ha interrumpido o no es válida."};
constexpr Text kNetwork{"Eroare de rețea la {}: {}", "Network error with {}: {}", "Errore di rete con {}: {}",
                        "Error de red con {}: {}"};
constexpr Text kBadHeader{
    "Cererea către {} nu a fost trimisă: cheia sau adresa conține caractere nepermise. Verifică cheia în Furnizori cloud.",
    "The request to {} was not sent: the key or address contains characters that aren't allowed. Check the key in Cloud providers.",
    "La richiesta a {} non è stata inviata: la chiave o l'indirizzo contiene caratteri non consentiti. Controlla la chiave in Fornitori cloud.",
    "La solicitud a {} no se ha enviado: la clave o la dirección contiene caracteres no permitidos. Comprueba la clave en Proveedores en la nube."};
constexpr Text kTooLarge{"Răspunsul de la {} este prea mare.", "The response from {} is too large.",
                         "La risposta di {} è troppo grande.", "La respuesta de {} es demasiado grande."};
constexpr Text kAudioStall{"{} s-a oprit din trimis audio.", "{} stopped sending audio.",
                           "{} ha smesso di inviare audio.", "{} ha dejado de enviar audio."};
constexpr Text kUnknown{"eroare necunoscută", "unknown error", "errore sconosciuto", "error desconocido"};
constexpr Text kInvalidStream{"Răspunsul în streaming al modelului este invalid.",
                              "The model's streaming response is invalid.",
                              "La risposta in streaming del modello non è valida.",
                              "La respuesta en streaming del modelo no es válida."};

// Returns a view into the argument, so the result is valid only as long as the text it was cut
// from.
std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Extracts readable text from the shapes an error field can take: a plain string, a list of
// objects of which the first is used, or an object. For example, [{"msg":"field required"}] gives
// "field required". A shape that doesn't match gives nullopt, which lets error_message go on to
// its next field.
std::optional<std::string> member_text(const json::Value& v) {
    if (v.is_string()) {
        auto t = trim_ws(v.get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    if (v.is_array()) {
        if (v.empty() || !v[0].is_object()) return std::nullopt;
        const auto& first = v[0];
        const json::Value* m = first.contains("msg") ? &first["msg"] : first.contains("message") ? &first["message"] : nullptr;
        if (m && m->is_string()) return m->get<std::string>();
        return std::nullopt;
    }
    if (v.is_object()) {
        const json::Value* m = v.contains("message") ? &v["message"] : v.contains("msg") ? &v["msg"] : nullptr;
        if (m && m->is_string()) return std::string(trim_ws(m->get_ref<const std::string&>()));
        return std::nullopt;
    }
    return std::nullopt;
}

// Turns the parser's discarded value into nullopt, so callers can test for failure without
// handling exceptions.
std::optional<json::Value> parse_json(std::string_view body) {
    auto v = json::parse_or_discarded(body);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace

i18n::Phrase unknown_error() { return i18n::Phrase(kUnknown); }
i18n::Phrase invalid_stream() { return i18n::Phrase(kInvalidStream); }
// A provider's text is wrapped verbatim and stays in its original language; only the fallback is
// translated.
i18n::Phrase said_or_unknown(const json::Value& message) {
    return message.is_string() ? i18n::Phrase::verbatim(message.get<std::string>()) : unknown_error();
}
i18n::Phrase said_or_unknown(const std::optional<std::string>& message) {
    return message ? i18n::Phrase::verbatim(*message) : unknown_error();
}
AppError cut_off(const Name& provider) {
    return AppError::make(ErrorCode::provider, i18n::Phrase(kCutOff, provider.phrase()));
}
AppError too_large(const Name& provider) {
    return AppError::make(ErrorCode::provider, i18n::Phrase(kTooLarge, provider.phrase()));
}
// Carries the timeout code, unlike the cut-off and too-large errors, so a silent provider can be
// told apart from a broken answer.
AppError audio_stall(const Name& provider) {
    return AppError::make(ErrorCode::timeout, i18n::Phrase(kAudioStall, provider.phrase()));
}

// The last field marks the value as sensitive, so keys should be added through this function and
// not as plain headers.
Header key_header(std::string name, std::string value) { return Header{std::move(name), std::move(value), true}; }

std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& query) {
    if (query.empty()) return url;
    // A URL that already has a query is extended: "/v1?x=1" with the pair a, b becomes
    // "/v1?x=1&a=b". Names and values are percent-encoded here, so callers must pass them raw or
    // they would be encoded twice.
    url += url.find('?') == std::string::npos ? '?' : '&';
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (i) url += '&';
        url += net::percent_encode(query[i].first);
        url += '=';
        url += net::percent_encode(query[i].second);
    }
    return url;
}

Client client(asio::any_io_executor ex) {
    net::ClientOptions o;
    o.user_agent = "Vortell/1.0.0";
    o.connect_timeout = std::chrono::seconds(10);
    o.idle_timeout = std::chrono::seconds(90);
    return Client::create(std::move(ex), o);
}

// Tries the fields in a fixed order and returns the first usable text. A blank "error" string
// counts as absent, so {"error":"","message":"x"} gives "x". A body that isn't a JSON object gives
// nullopt.
std::optional<std::string> error_message(std::string_view body) {
    auto v = parse_json(body);
    if (!v || !v->is_object()) return std::nullopt;
    if (v->contains("error"))
        if (auto m = member_text((*v)["error"])) return m;
    if (v->contains("detail"))
        if (auto m = member_text((*v)["detail"])) return m;
    if (auto it = v->find("err_msg"); it != v->end() && it->is_string()) return it->get<std::string>();
    if (auto it = v->find("message"); it != v->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// Classifies a failed response by its body first and its status second, because providers report
// the same problem under different statuses. The machine-readable codes and the message are merged
// into one lower-case text, which is searched for known terms; the status decides when no term
// matches.
AppError status_error(const Name& name, std::uint16_t status, std::string_view body) {
    const i18n::Phrase& provider = name.phrase();
    const auto message = error_message(body);
    std::string haystack;
    if (auto v = parse_json(body)) {
        std::vector<std::string> codes;
        // Collects a code only if it is a string, so a numeric one such as {"error":{"code":429}}
        // is ignored here and the status parameter speaks for it.
        auto take = [&](const char* ptr) {
            const json::Value::json_pointer p(ptr);
            if (v->contains(p) && (*v)[p].is_string()) codes.push_back(util::lower_ascii((*v)[p].get<std::string>()));
        };
        if (v->is_object()) {
            for (const char* p : {"/error/code", "/error/type", "/error/status", "/detail/code", "/detail/status",
                                  "/detail/type", "/err_code", "/category"}) {
                // Pointers into a value of another type (a string "error") simply do not match.
                try {
                    take(p);
                } catch (const json::Value::exception&) {
                }
            }
            // Some answers put the telling code in a list of details, so the reason of each entry
            // is collected as well. It lets a 400 whose reason is "API_KEY_INVALID" be reported as
            // a rejected key and not as a general refusal.
            try {
                const json::Value::json_pointer details("/error/details");
                if (v->contains(details) && (*v)[details].is_array())
                    for (const auto& d : (*v)[details])
                        if (d.is_object() && d.contains("reason") && d["reason"].is_string())
                            codes.push_back(util::lower_ascii(d["reason"].get<std::string>()));
            } catch (const json::Value::exception&) {
            }
        }
        // The spaces keep the end of one code from fusing with the start of the next into a false
        // match.
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (i) haystack += ' ';
            haystack += codes[i];
        }
        // The message is searched too, since terms such as "credit balance" are prose and would
        // not be found among the codes.
        haystack += ' ';
        haystack += util::lower_ascii(message.value_or(""));
    } else {
        // A body that isn't JSON, such as an HTML page or JSON cut at the size limit, is searched
        // as raw text.
        haystack = util::lower_ascii(body);
    }

    std::string cut;
    if (message) {
        auto t = trim_ws(*message);
        // The cut counts Unicode scalars, not bytes, so it can't split a UTF-8 sequence. The sizes
        // compared next are in bytes but refer to the same text: a message of 300 scalars stays
        // whole, one of 301 loses its last and gets an ellipsis.
        const std::string_view head = utf8::first_scalars(t, 300);
        cut = std::string(head);
        if (head.size() < t.size()) cut += "…";
    }
    const i18n::Phrase suffix = message ? i18n::Phrase(kDetails, cut) : i18n::Phrase();
    // Looks for substrings in the lower-cased text, so every term listed below must be in lower
    // case to match.
    auto has = [&](std::initializer_list<std::string_view> terms) {
        return std::any_of(terms.begin(), terms.end(), [&](std::string_view t) { return haystack.find(t) != std::string::npos; });
    };
    const bool credit = has({"insufficient_quota", "quota_exceeded", "insufficient_credits", "payment_required", "billing",
                             "credit balance", "asr_payment_required", "not enough credits", "exceeded your current quota"});
    const bool key = has({"api_key_invalid", "invalid_api_key", "invalid_auth", "authentication_error", "invalid x-api-key",
                          "incorrect api key"});
    // Kept as phrases: a call's error or a run's journal reads in the UI language of each read,
    // the provider's own words staying as they came.
    auto make = [](ErrorCode c, i18n::Phrase m) { return AppError::make(c, std::move(m)); };
    // The order of these checks matters. Credit comes before the 429 test, so a 429 with
    // "insufficient_quota" is reported as missing credit and not as a rate limit that passes in a
    // few seconds. It also comes before the key test, so a 401 that mentions billing doesn't send
    // the user to replace a working key.
    if (credit || status == 402) return make(ErrorCode::no_credit, i18n::Phrase(kNoCredit, provider, suffix));
    if (status == 401 || key) return make(ErrorCode::unauthorized, i18n::Phrase(kBadKey, provider, status, suffix));
    if (status == 403) return make(ErrorCode::unauthorized, i18n::Phrase(kForbidden, provider, suffix));
    if (status == 404) return make(ErrorCode::provider, i18n::Phrase(kNotFound, provider, suffix));
    // Must stay ahead of the general test for 500 and above, which would otherwise take 504 as a
    // temporary outage.
    if (status == 408 || status == 504) return make(ErrorCode::timeout, i18n::Phrase(kStatusTimeout, provider, status, suffix));
    if (status == 413) return make(ErrorCode::provider, i18n::Phrase(kTooLarge413, provider, suffix));
    if (status == 429) return make(ErrorCode::rate_limited, i18n::Phrase(kRateLimited, provider, suffix));
    if (status >= 500) return make(ErrorCode::provider_unavailable, i18n::Phrase(kUnavailable, provider, status, suffix));
    // Takes what is left, such as 400 and 422. The parenthesised status in this text is what
    // Gladia::transcribe searches for, so its form must not change alone. The provider's words
    // follow after a space, without the "Details" label.
    return make(ErrorCode::provider, i18n::Phrase(kRejected, provider, status, message ? " " + cut : std::string()));
}

// Covers failures where no complete response arrived, so there is no status to explain. Only the
// last case shows the client's own message; the others have a fixed text that says what to check.
AppError transport_error(const Name& name, const net::Error& error) {
    const i18n::Phrase& provider = name.phrase();
    switch (error.kind) {
        case net::ErrorKind::timeout: return AppError::make(ErrorCode::timeout, i18n::Phrase(kTransportTimeout, provider));
        case net::ErrorKind::connect: return AppError::make(ErrorCode::network, i18n::Phrase(kConnect, provider));
        case net::ErrorKind::body: return cut_off(name);
        // The request was refused before it was sent, so the text points to the key or address and
        // not to the network.
        case net::ErrorKind::invalid_request:
            return AppError::make(ErrorCode::invalid_input, i18n::Phrase(kBadHeader, provider));
        case net::ErrorKind::other: break;
    }
    return AppError::make(ErrorCode::network, i18n::Phrase(kNetwork, provider, error.message));
}

// On success the body is still unread and belongs to the caller, who can stream it or read it
// whole. The client is held by reference across suspensions and must outlive the task.
Task<Response> send(Name provider, const Client& client, Request request) {
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return fail(transport_error(provider, sent.error));
    Response res = std::move(*sent.response);
    if (res.status() >= 200 && res.status() < 300) co_return std::move(res);
    // Only enough of an error body to classify it; a failure to read it degrades to nothing.
    std::string body;
    for (;;) {
        auto c = co_await res.next_chunk();
        if (c.error || !c.data) break;
        body += *c.data;
        // The last chunk can overshoot the limit, so the text is cut back to it. JSON cut this way
        // no longer parses, and status_error then searches it as raw text without quoting a
        // message.
        if (body.size() >= kMaxErrorBodyBytes) {
            body.resize(kMaxErrorBodyBytes);
            break;
        }
    }
    co_return fail(status_error(provider, res.status(), body));
}

Task<json::Value> send_json(Name provider, const Client& client, Request request, std::size_t max_bytes) {
    auto res = co_await send(provider, client, std::move(request));
    if (!res) co_return fail(std::move(res.error()));
    auto all = co_await res->read_all(max_bytes);
    if (all.error) {
        // The client reports an oversized body with the same error kind as a broken one, so the
        // word "larger" in its message is what separates them. If that wording changed, oversized
        // answers would be reported as cut off.
        if (all.error->kind == net::ErrorKind::body && all.error->message.find("larger") != std::string::npos)
            co_return fail(too_large(provider));
        co_return fail(transport_error(provider, *all.error));
    }
    auto v = parse_json(*all.data);
    if (!v) co_return fail(AppError::make(ErrorCode::provider, i18n::Phrase(kNotJson, provider.phrase())));
    co_return std::move(*v);
}

// Keeps the part before the first "-" or "_": "pt_BR" gives "pt" and "EN-us" gives "en". Without a
// separator the search returns npos and the whole tag is kept; its length isn't checked.
std::string iso639_1(std::string_view tag) {
    const auto end = tag.find_first_of("-_");
    return util::lower_ascii(tag.substr(0, end));
}

// Decodes little-endian samples from chunks that may end in the middle of one; the odd byte waits
// in the carry for the next call. For example, 01 00 FF gives 1 and keeps FF; the next chunk, 7F
// 02 00, completes it to 7FFF, which is 32767, and then gives 2. Use one carry per stream and pass
// the chunks in order, or bytes of unrelated samples are paired.
std::vector<std::int16_t> pcm16_from_le_bytes(std::string_view bytes, PcmCarry& carry) {
    std::vector<std::int16_t> out;
    // An empty chunk leaves the carry untouched and must return here, because the code below reads
    // the first byte.
    if (bytes.empty()) return out;
    std::size_t i = 0;
    // The added one allows for a carried byte: three bytes plus the carry make two samples.
    out.reserve((bytes.size() + 1) / 2);
    // Taking the bytes as unsigned prevents sign extension; a low byte of 0xFF passed as a signed
    // char would set all the upper bits of the sample.
    auto sample = [](std::uint8_t lo, std::uint8_t hi) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    };
    if (carry.byte) {
        out.push_back(sample(*carry.byte, static_cast<std::uint8_t>(bytes[0])));
        carry.byte.reset();
        i = 1;
    }
    // The bound is written as i + 1 < size, not i < size - 1, which would wrap around if the
    // unsigned size were zero.
    for (; i + 1 < bytes.size(); i += 2)
        out.push_back(sample(static_cast<std::uint8_t>(bytes[i]), static_cast<std::uint8_t>(bytes[i + 1])));
    if (i < bytes.size()) carry.byte = static_cast<std::uint8_t>(bytes[i]);
    return out;
}

// Builds a complete WAV file in memory: a 44-byte header and then the samples. The numbers are
// written byte by byte, low byte first, so the result doesn't depend on the byte order of the
// machine. The samples must be mono, since the header declares one channel.
std::string wav_bytes(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    std::string out;
    const std::uint32_t data_len = static_cast<std::uint32_t>(samples.size() * 2);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header minus 8, plus
    // the data. For 16000 samples the data takes 32000 bytes, this field holds 32036 and the whole
    // file has 32044.
    u32(data_len + 36);
    out += "WAVEfmt ";
    // The format block has 16 bytes: PCM, one channel, the sample rate, bytes per second, bytes
    // per frame and bits per sample. The last three follow from 16-bit mono, so a change in
    // channels or depth must be made in all of them together.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data_len);
    // The cast keeps the bit pattern of negative samples: -1 is written as FF FF.
    for (auto s : samples) u16(static_cast<std::uint16_t>(s));
    return out;
}

namespace {

// Items are put in named variables before they are sent: g++ 12 destroys a temporary made
// inside a co_await expression twice.
asio::awaitable<void> pcm_task(Name provider, Response response, std::uint32_t rate, PcmStreamOptions options,
                               StreamSender<AudioItem> tx) {
    // Lives as long as the coroutine, so a sample split between two network chunks is put together
    // again.
    PcmCarry carry;
    std::size_t received = 0;
    for (;;) {
        // The deadline is computed anew for each chunk, so it limits the silence between chunks
        // and not the length of the whole stream.
        auto chunk = co_await response.next_chunk(std::chrono::steady_clock::now() + options.stall_timeout);
        if (chunk.error) {
            // A timeout here means the provider went quiet after it had answered, so it gets the
            // stall text and not the general connection advice. Either way the error is the last
            // item sent.
            if (chunk.error->kind == net::ErrorKind::timeout) {
                AudioItem item = fail(audio_stall(provider));
                co_await tx.send(std::move(item));
            } else {
                AudioItem item = fail(transport_error(provider, *chunk.error));
                co_await tx.send(std::move(item));
            }
            co_return;
        }
        if (!chunk.data) co_return;  // a byte left in the carry is dropped
        received += chunk.data->size();
        // Raw bytes are counted before decoding. The chunk that passes the limit is dropped whole
        // and the error takes its place, while audio sent earlier stays with the consumer.
        if (received > options.max_bytes) {
            AudioItem item = fail(too_large(provider));
            co_await tx.send(std::move(item));
            co_return;
        }
        auto samples = pcm16_from_le_bytes(*chunk.data, carry);
        // A chunk of one byte with no carry completes no sample, so nothing is sent and the
        // consumer doesn't get an empty audio item.
        if (samples.empty()) continue;
        AudioPcm16 audio{std::move(samples), rate};
        AudioItem item = std::move(audio);
        if (!co_await tx.send(std::move(item))) co_return;  // consumer gone: drop the connection
    }
}

}  // namespace

// Returns at once with the receiving end while the reading goes on in a separate coroutine. The
// provider, the response and the sender are moved into that coroutine because it outlives this
// call; a reference to a local here would dangle.
AudioStream pcm16_stream(asio::any_io_executor ex, Name provider, Response response, std::uint32_t rate,
                         PcmStreamOptions options) {
    auto [tx, rx] = bounded_stream<AudioItem>(ex, options.capacity);
    auto task = pcm_task(std::move(provider), std::move(response), rate, options, std::move(tx));
    // The coroutine is detached, so an exception can't reach the caller of this function; it is
    // only logged here. Expected failures travel through the stream as error items.
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (e) log::get("providers").error("furnizori: citirea audio a eșuat neașteptat");
    });
    // The move is needed because rx is a structured binding, and a return statement doesn't move
    // those implicitly.
    return std::move(rx);
}

}  // namespace vortell::providers::http
