/*
 * Builds a speech request, sends it over HTTP and hands the answer back as a stream of 16-bit
 * samples. `synthesize` relies on `request`, which refuses bad input before anything is sent and
 * fills the JSON through `body`. The model name steers the work: it selects the address, the
 * language table and the voices kept from the catalogue, and a blank one counts as "coda".
 * `rate_of` is worked out once for the request and again for the stream, so it must give the same
 * number for the same options.
 */
#include "providers/rime.h"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "core/i18n.h"
#include "providers/conversation.h"
#include "providers/openai.h"

namespace vortell::providers::rime {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr std::string_view kName = "Rime";
constexpr Text kTooLong{"Rime acceptă cel mult {} de caractere într-o cerere.", "Rime accepts at most {} characters per request.",
                        "Rime accetta al massimo {} caratteri per richiesta.",
                        "Rime acepta como máximo {} caracteres por solicitud."};
constexpr Text kNoVoice{"Alege o voce Rime pentru etapa „Vorbește” a agentului.",
                        "Choose a Rime voice for the agent's “Speaks” stage.",
                        "Scegli una voce Rime per la fase «Parla» dell'agente.",
                        "Elige una voz de Rime para la fase «Habla» del agente."};
constexpr Text kVoiceModel{
    "{} Verifică vocea aleasă: fiecare voce Rime merge doar cu modelul ei (Coda sau Mist v3).",
    "{} Check the chosen voice: each Rime voice only works with its own model (Coda or Mist v3).",
    "{} Controlla la voce scelta: ogni voce Rime funziona solo con il suo modello (Coda o Mist v3).",
    "{} Comprueba la voz elegida: cada voz de Rime solo funciona con su propio modelo (Coda o Mist v3)."};
constexpr Text kCoda{"Cel mai nou (mai 2026) · 10 limbi, FĂRĂ română", "Newest (May 2026) · 10 languages, NO Romanian",
                     "Il più recente (maggio 2026) · 10 lingue, SENZA rumeno",
                     "El más reciente (mayo de 2026) · 10 idiomas, SIN rumano"};
constexpr Text kMist{"Latență mică · engleză, franceză, germană, spaniolă, FĂRĂ română",
                     "Low latency · English, French, German, Spanish, NO Romanian",
                     "Bassa latenza · inglese, francese, tedesco, spagnolo, SENZA rumeno",
                     "Baja latencia · inglés, francés, alemán, español, SIN rumano"};

// One language under its two codes. `lang_for` reads the pair from two letters to three for a
// request, `parse_voices` from three to two for the catalogue.
struct Lang {
    std::string_view two, three;
};
constexpr Lang kCodaLangs[] = {{"en", "eng"}, {"ar", "ara"}, {"nl", "nld"}, {"fr", "fra"}, {"de", "deu"},
                               {"hi", "hin"}, {"it", "ita"}, {"ja", "jpn"}, {"pt", "por"}, {"es", "spa"}};
// Serves every model other than "coda". Its codes also stand in `kCodaLangs`, which lets
// `parse_voices` search that one table for both models; a language added here has to be added
// there too.
constexpr Lang kMistLangs[] = {{"en", "eng"}, {"fr", "fra"}, {"de", "deu"}, {"es", "spa"}};

std::string model_of(const TtsOptions& options) {
    std::string model(trim(options.model));
    return model.empty() ? std::string("coda") : model;
}

}  // namespace

Rime::Rime(RimeAddresses addresses, std::string key, http::Client client, float speed, RimeOptions options)
    : addresses_(std::move(addresses)), key_(std::move(key)), client_(std::move(client)), speed_(speed), options_(options) {}

// Both ends are included. A rate outside them is not moved to the nearest end: 48000 gives 16000,
// not 24000.
std::uint32_t rate_of(const TtsOptions& options) {
    return options.sample_rate >= 8000 && options.sample_rate <= 24000 ? options.sample_rate : 16000;
}

// With "it" the coda table gives "ita", while the shorter table has no match and the result is
// none. `body` then leaves "lang" out of the request instead of failing.
std::optional<std::string> lang_for(std::string_view model, const std::optional<std::string>& language) {
    if (!language) return std::nullopt;
    const std::string code = http::iso639_1(*language);
    const auto table = model == "coda" ? std::span<const Lang>(kCodaLangs) : std::span<const Lang>(kMistLangs);
    for (const auto& l : table)
        if (l.two == code) return std::string(l.three);
    return std::nullopt;
}

// Expects the model, voice and rate already settled by `request` and checks none of them. Optional
// fields are left out, not sent empty.
json::Value body(std::string_view text, const TtsOptions& options, std::string_view model, std::string_view voice,
                 std::uint32_t rate, float speed) {
    json::Value b;
    b["text"] = std::string(text);
    b["speaker"] = std::string(voice);
    b["modelId"] = std::string(model);
    b["samplingRate"] = rate;
    if (auto lang = lang_for(model, options.language)) b["lang"] = *lang;
    if (speed_differs(speed)) {
        // The factor stretches time, so it is the inverse of speed: speed 2.0 gives 0.5, speed 0.5
        // gives 2.0. The floor of 0.1 keeps a zero or negative speed from reaching the division: 0
        // becomes 1 / 0.1 = 10, which the clamp brings down to 2.5.
        const double factor = 1.0 / std::max(static_cast<double>(speed), 0.1);
        b["timeScaleFactor"] = two_decimals(std::clamp(factor, 0.4, 2.5));
    }
    return b;
}

Result<http::Request> Rime::request(std::string_view text, const TtsOptions& options) const {
    // A text of exactly `kMaxChars` passes. The length comes from `scalar_count`, not from the
    // byte size of the string.
    if (scalar_count(text) > kMaxChars) return fail(ErrorCode::invalid_input, i18n::Phrase(kTooLong, kMaxChars));
    if (!options.voice || is_blank(*options.voice)) return fail(ErrorCode::invalid_input, i18n::Phrase(kNoVoice));
    const std::string model = model_of(options);
    // The same split as in `lang_for`: "coda" exactly, or else the Mist side. Change both
    // together, or a model would go to one address with the other's language codes.
    const std::string& base = model == "coda" ? addresses_.coda : addresses_.mist;
    http::Request r{.method = http::Method::post, .url = strip_slashes(base) + "/"};
    r.headers.push_back(http::key_header("Authorization", "Bearer " + key_));
    r.headers.push_back({"Accept", "audio/L16"});
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = json::dump(body(text, options, model, *options.voice, rate_of(options), speed_));
    return r;
}

// `options` is a reference read again after the await, so the caller must keep it alive until the
// coroutine ends.
Task<AudioStream> Rime::synthesize(std::string_view text, const TtsOptions& options) {
    auto r = request(text, options);
    if (!r) co_return fail(std::move(r.error()));
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await http::send(kName, client_, std::move(*r));
    if (!res) {
        AppError e = std::move(res.error());
        // The status is recognised by the text "(400)" in the message, so this depends on how
        // `http::send` words its errors. The hint follows the original message; other errors pass
        // unchanged.
        if (e.message.find("(400)") != std::string::npos) e.reword(i18n::Phrase(kVoiceModel, e.said()));
        co_return fail(std::move(e));
    }
    co_return http::pcm16_stream(ex, std::string(kName), std::move(*res), rate_of(options), options_.stream);
}

Task<std::vector<VoiceOption>> Rime::list_voices(std::optional<std::string> model) {
    // The catalogue is public: no key goes with it.
    http::Request r{.method = http::Method::get, .url = strip_slashes(addresses_.users) + "/data/voices/voice_details.json"};
    r.timeout = std::chrono::seconds(15);
    auto catalogue = co_await http::send_json(kName, client_, std::move(r));
    if (!catalogue) co_return fail(std::move(catalogue.error()));
    // The view points into this coroutine's own copy of `model`, which outlives the call.
    co_return parse_voices(*catalogue, model && !model->empty() ? std::string_view(*model) : std::string_view("coda"));
}

Task<std::vector<ModelOption>> Rime::list_models() { co_return static_models(); }

// Keeps the catalogue's order within each group: plain A, flagship B, plain C, flagship D come out
// as B, D, A, C. A catalogue that is not an array gives an empty list, not an error.
std::vector<VoiceOption> parse_voices(const json::Value& catalogue, std::string_view model) {
    std::vector<VoiceOption> flagship;
    std::vector<VoiceOption> others;
    if (!catalogue.is_array()) return flagship;
    std::set<std::string> taken;
    for (const auto& e : catalogue) {
        if (string_at(e, "/modelId") != model) continue;
        auto id = string_at(e, "/speaker");
        // The first entry of a speaker wins. The model is compared before this, so an entry of the
        // same speaker under another model does not use up the name.
        if (!id || !taken.insert(*id).second) continue;
        VoiceOption v;
        v.id = *id;
        v.name = openai::capitalize(*id);
        if (auto lang = string_at(e, "/lang"); lang && !lang->empty()) {
            v.language = *lang;
            // "eng" becomes "en"; a code the table lacks stays as the catalogue wrote it.
            for (const auto& l : kCodaLangs)
                if (l.three == *lang) v.language = std::string(l.two);
        }
        if (auto g = string_at(e, "/gender")) {
            const std::string lower = lower_ascii(*g);
            if (lower == "male" || lower == "female") v.gender = lower;
        }
        // A flag that is not a boolean, such as the string "true", counts as not flagship.
        const auto& flag = member(e, "flagship");
        (flag.is_boolean() && flag.get<bool>() ? flagship : others).push_back(std::move(v));
    }
    for (auto& v : others) flagship.push_back(std::move(v));
    return flagship;
}

std::vector<ModelOption> static_models() {
    // The id "coda" must stay the exact string that `request` and `lang_for` compare with.
    return {opt("coda", kCoda.get()), opt("mistv3", kMist.get())};
}

}  // namespace vortell::providers::rime
