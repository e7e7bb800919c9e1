// The check of each provider:
//
//   openai, groq, deepseek, local_openai  GET {endpoint}/models, ids of "data" counted
//   chatgpt                               the connected account's model list
//   anthropic, gemini / elevenlabs        the client's own model list (llm / tts)
//   deepgram                              GET /v1/projects, projects counted
//   cartesia                              GET /voices?limit=1 (the client's own headers)
//   gladia                                GET /v2/pre-recorded?limit=1
//   soniox                                GET /v1/models, real-time models counted
//   azure_speech                          GET /cognitiveservices/voices/list of the region
//   rime, sarvam                          a synthesis of a few characters (audio not read)
//   any other                             the client's model list of its first stage
#include "providers/key_test.h"

#include <algorithm>
#include <set>

#include "core/catalog.h"
#include "providers/conversation.h"
#include "core/i18n.h"
#include "core/util.h"
#include "providers/http.h"
#include "providers/http_speech.h"
#include "providers/llm_stream.h"
#include "providers/model_lists.h"

namespace vortell::providers {
namespace {

using i18n::Text;
using S = PipelineStage;

constexpr Text kKeyWorks{"Cheia funcționează", "The key works", "La chiave funziona", "La clave funciona"};
constexpr Text kLocalResponds{"Serverul local răspunde", "The local server responds",
                              "Il server locale risponde", "El servidor local responde"};
constexpr Text kKeyWorksWith{"Cheia funcționează · {}", "The key works · {}", "La chiave funziona · {}",
                             "La clave funciona · {}"};
// The first placeholder takes either nothing or `kAs`, which brings its own leading space, so no
// space stands before it here: "Connected as X · ..." with an email, "Connected · ..." without
// one.
constexpr Text kConnected{"Conectat{} · {}", "Connected{} · {}", "Collegato{} · {}", "Conectado{} · {}"};
constexpr Text kAs{" ca {}", " as {}", " come {}", " como {}"};
constexpr Text kProject{"Cheia funcționează · {} proiect", "The key works · {} project",
                        "La chiave funziona · {} progetto", "La clave funciona · {} proyecto"};
constexpr Text kProjects{"Cheia funcționează · {} proiecte", "The key works · {} projects",
                         "La chiave funziona · {} progetti", "La clave funciona · {} proyectos"};
constexpr Text kCartesia{"Cheia funcționează · voci în 44 de limbi, inclusiv româna",
                         "The key works · voices in 44 languages, including Romanian",
                         "La chiave funziona · voci in 44 lingue, rumeno compreso",
                         "La clave funciona · voces en 44 idiomas, rumano incluido"};
constexpr Text kGladia{"Cheia funcționează · transcriere în timp real, inclusiv în română",
                       "The key works · real-time transcription, including Romanian",
                       "La chiave funziona · trascrizione in tempo reale, anche in rumeno",
                       "La clave funciona · transcripción en tiempo real, también en rumano"};
constexpr Text kSoniox{"Cheia funcționează · transcriere în timp real, inclusiv în română · {}",
                       "The key works · real-time transcription, including Romanian · {}",
                       "La chiave funziona · trascrizione in tempo reale, anche in rumeno · {}",
                       "La clave funciona · transcripción en tiempo real, también en rumano · {}"};
// Filled by position: region, Romanian voices, all voices. Each language has to keep that order,
// or the two counts would swap places in its sentence.
constexpr Text kAzure{"Cheia funcționează în regiunea {} · {} voci românești (din {} ale regiunii)",
                      "The key works in region {} · {} Romanian voices (out of {} in the region)",
                      "La chiave funziona nella regione {} · {} voci rumene (su {} della regione)",
                      "La clave funciona en la región {} · {} voces en rumano (de {} de la región)"};
// States the length of the text that is sent ("Test.", 5 characters), so it has to change together
// with the request in `check_synthesis`. The same holds for `kSarvam` and its single "a".
constexpr Text kRime{
    "Cheia funcționează (verificată cu o sinteză de 5 caractere) · Rime nu are voci românești",
    "The key works (checked with a 5-character synthesis) · Rime has no Romanian voices",
    "La chiave funziona (verificata con una sintesi di 5 caratteri) · Rime non ha voci rumene",
    "La clave funciona (comprobada con una síntesis de 5 caracteres) · Rime no tiene voces en rumano"};
constexpr Text kSarvam{
    "Cheia funcționează (verificată cu o sinteză de un caracter) · Sarvam nu are română",
    "The key works (checked with a one-character synthesis) · Sarvam doesn't support Romanian",
    "La chiave funziona (verificata con una sintesi di un carattere) · Sarvam non supporta il rumeno",
    "La clave funciona (comprobada con una síntesis de un carácter) · Sarvam no admite el rumano"};
constexpr Text kWorks{"{} funcționează · {}", "{} works · {}", "{} funziona · {}", "{} funciona · {}"};
constexpr Text kNotYet{"{} nu este încă disponibil în această versiune.",
                       "{} isn't available yet in this version.",
                       "{} non è ancora disponibile in questa versione.",
                       "{} aún no está disponible en esta versión."};
constexpr Text kInvalidList{"{} a trimis o listă de modele invalidă.", "{} sent an invalid model list.",
                            "{} ha inviato un elenco di modelli non valido.",
                            "{} ha enviado una lista de modelos no válida."};
constexpr Text kNotConnected{"Nu ești conectat la ChatGPT.", "You're not connected to ChatGPT.",
                             "Non sei collegato a ChatGPT.", "No estás conectado a ChatGPT."};

// What a passed check brings back; a failed one travels as the error of the task instead. `detail`
// is finished text, while `count` is the number of models found and stays empty where the check
// counts something else or nothing, as with Deepgram's projects or Azure's voices.
struct Checked {
    std::string detail;
    std::optional<std::uint32_t> count;
};

// Clamps instead of wrapping: where `size_t` has 64 bits, 5,000,000,000 becomes 4,294,967,295,
// while a plain cast would give 705,032,704.
std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

// The shared client has no overall limit, so the request carries one. Requests taken from a
// provider client's own `req` or `request` don't pass through here, and their checks set `timeout`
// themselves.
http::Request get(std::string url) {
    http::Request r{.method = http::Method::get, .url = std::move(url)};
    r.timeout = kKeyTestLimit;
    return r;
}

// Removes every slash at the end, so that a base joined with a path that starts with "/" has
// exactly one between them, even if an override was stored with two.
std::string trim_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Address, authorization and label all come from the endpoint, so one check serves the four ids
// that `run_check` sends here. `authorize` has to run before the request is moved into `send`.
Task<Checked> check_openai_compatible(const ProviderEnv& env, const std::string& id) {
    auto endpoint = env.openai_endpoint(id);
    if (!endpoint) co_return fail(endpoint.error());
    http::Request req = get(endpoint->url("models"));
    endpoint->authorize(req);
    auto res = co_await endpoint->send(std::move(req));
    if (!res) co_return fail(res.error());
    auto body = co_await res->read_all(http::kMaxJsonBytes);
    // A result without an error above only means that the answer began. The body can still break
    // off or fail while it is read, so this step has an error path of its own.
    if (body.error) co_return fail(endpoint->local_hint(http::transport_error(endpoint->label, *body.error)));
    auto parsed = json::parse(body.data.value_or(""));
    if (!parsed) co_return fail(ErrorCode::provider, i18n::Phrase(kInvalidList, endpoint->label.phrase()));
    // A set, so an id listed twice counts once: "a", "b", "a" gives 2. Entries without a string id
    // are skipped, and valid JSON without a "data" array passes with a count of 0.
    std::set<std::string> ids;
    if (const auto* data = find_member(*parsed, "data"); data && data->is_array()) {
        for (const auto& e : *data) {
            if (const auto* i = find_member(e, "id"); i && i->is_string()) ids.insert(i->get<std::string>());
        }
    }
    const std::string head = (id == "local_openai" ? kLocalResponds : kKeyWorks).str();
    co_return Checked{fmt::format("{} · {}", head, models_phrase(ids.size())), u32(ids.size())};
}

Task<Checked> check_chatgpt(const ProviderEnv& env) {
    // The cheap conditions come first: an environment without ChatGPT and an account that isn't
    // connected both end the check before the model list is asked for.
    if (!env.chatgpt) co_return fail(ErrorCode::unauthorized, i18n::Phrase(kNotConnected));
    if (auto ok = env.chatgpt->require_connected(env); !ok) co_return fail(ok.error());
    auto listed = env.chatgpt->models(env);
    // Two results are nested. The outer one is empty when the time ran out, the inner one is the
    // list or the error of fetching it. The outer has to be tested first, because `*models` may
    // not be read when it is empty.
    auto models = co_await within(std::optional<runtime::Clock::duration>(kKeyTestLimit), std::move(listed));
    if (!models) co_return fail(timeout_error(StageConfig{models::StageKind::cloud, "chatgpt", "", std::nullopt}));
    if (!*models) co_return fail(models->error());
    const auto status = env.chatgpt->status(env);
    const std::string as = status.email ? i18n::format(kAs, *status.email) : std::string();
    const std::size_t n = (*models)->size();
    co_return Checked{i18n::format(kConnected, as, models_phrase(n)), u32(n)};
}

// `name` only picks the sentence: with it the detail reads "X works · ...", without it "The key
// works · ...". The count is the same either way.
Task<Checked> check_list(std::shared_ptr<const ProviderRegistry> registry, const ProviderEnv& env,
                         const std::string& id, S stage, std::optional<std::string> name) {
    auto list = co_await api_models(std::move(registry), env, id, stage);
    if (!list) co_return fail(list.error());
    const std::size_t n = list->size();
    if (name) co_return Checked{i18n::format(kWorks, *name, models_phrase(n)), u32(n)};
    co_return Checked{i18n::format(kKeyWorksWith, models_phrase(n)), u32(n)};
}

// Error statuses, transport failures and bodies that aren't JSON all come back as errors from
// here, so the checks only look into a parsed body. `label` is a view, so its string has to live
// until the task ends; the callers await it at once, which ensures that.
Task<json::Value> send_json(std::string_view label, const ProviderEnv& env, http::Request req) {
    co_return co_await http::send_json(label, env.client, std::move(req));
}

Task<Checked> check_deepgram(const ProviderEnv& env) {
    auto client = http_speech::deepgram(env);
    if (!client) co_return fail(client.error());
    // The client builds the request, so the test uses the address and key that the client was
    // built with rather than a second copy of those rules.
    http::Request req = (*client)->req(http::Method::get, "/v1/projects");
    req.timeout = kKeyTestLimit;
    auto body = co_await send_json("Deepgram", env, std::move(req));
    if (!body) co_return fail(body.error());
    std::size_t n = 0;
    if (const auto* p = find_member(*body, "projects"); p && p->is_array()) n = p->size();
    // Only 1 takes the singular: 0 and 2 both read "projects". An answer without a "projects"
    // array counts as 0 and still passes, since the service accepted the key.
    co_return Checked{i18n::format(n == 1 ? kProject : kProjects, n), std::nullopt};
}

Task<Checked> check_cartesia(const ProviderEnv& env) {
    auto client = http_speech::cartesia(env);
    if (!client) co_return fail(client.error());
    http::Request req = (*client)->req(http::Method::get, "/voices");
    // One voice is enough, because the answer is parsed but its content isn't used. `with_query`
    // runs on the address that `req` made, turning ".../voices" into ".../voices?limit=1".
    req.url = http::with_query(std::move(req.url), {{"limit", "1"}});
    req.timeout = kKeyTestLimit;
    auto body = co_await send_json("Cartesia", env, std::move(req));
    if (!body) co_return fail(body.error());
    co_return Checked{kCartesia.str(), std::nullopt};
}

// The strings are taken by value and so live in the coroutine's own frame across the wait.
// `detail` is a reference and must name something that outlives the task, such as the constant
// `kGladia`.
Task<Checked> check_simple(const ProviderEnv& env, std::string id, std::string label, std::string fallback,
                           std::string path, std::string header, const Text& detail) {
    auto key = env.key(id);
    if (!key) co_return fail(key.error());
    // `path` is joined on as it stands, without encoding, so a query inside it must already be in
    // its final form.
    http::Request req = get(trim_slash(env.base_url(id, fallback)) + path);
    req.headers.push_back(http::key_header(header, *key));
    auto body = co_await send_json(label, env, std::move(req));
    if (!body) co_return fail(body.error());
    co_return Checked{detail.str(), std::nullopt};
}

Task<Checked> check_soniox(const ProviderEnv& env) {
    auto key = env.key("soniox");
    if (!key) co_return fail(key.error());
    http::Request req = get(trim_slash(env.base_url("soniox", "https://api.soniox.com")) + "/v1/models");
    // The scheme word is part of the header's value, so `key_header` gets the whole "Bearer ..."
    // text and marks it sensitive as one.
    req.headers.push_back(http::key_header("Authorization", "Bearer " + *key));
    auto body = co_await send_json("Soniox", env, std::move(req));
    if (!body) co_return fail(body.error());
    std::size_t n = 0;
    if (const auto* models = find_member(*body, "models"); models && models->is_array()) {
        for (const auto& m : *models) {
            const auto* mode = find_member(m, "transcription_mode");
            // Models with another mode, or with none, are left out: of three models where two say
            // "real_time", the count is 2. A list without such a model passes with 0.
            if (mode && mode->is_string() && mode->get<std::string>() == "real_time") ++n;
        }
    }
    co_return Checked{i18n::format(kSoniox, models_phrase(n)), u32(n)};
}

Task<Checked> check_azure(const ProviderEnv& env) {
    auto client = http_speech::azure_speech(env);
    if (!client) co_return fail(client.error());
    http::Request req = (*client)->req(http::Method::get, "/cognitiveservices/voices/list");
    req.timeout = kKeyTestLimit;
    auto body = co_await send_json("Azure Speech", env, std::move(req));
    // The error goes through the client's `explain` before it is returned, which the other checks
    // don't do. The client therefore has to stay alive until after the request.
    if (!body) co_return fail((*client)->explain(std::move(body.error())));
    const std::size_t total = body->is_array() ? body->size() : 0;
    const auto voices = azure::romanian_voices(*body);
    // Counts by the exact tag, so an option that `romanian_voices` returns with another language
    // isn't included. `total` is taken from the raw answer instead, and is 0 if that isn't an
    // array.
    const auto romanian = std::count_if(voices.begin(), voices.end(), [](const VoiceOption& v) { return v.language == "ro-RO"; });
    co_return Checked{i18n::format(kAzure, (*client)->region(), romanian, total), std::nullopt};
}

// A short synthesis whose audio is not read: only the status tells.
Task<Checked> check_synthesis(const ProviderEnv& env, std::string id) {
    // Both branches fill these two, then share the send below. The else branch is written for
    // Sarvam alone, address and headers included, so a further id needs its own branch and its own
    // text at the end.
    http::Request req;
    std::string label;
    if (id == "rime") {
        label = "Rime";
        auto client = http_speech::rime(env);
        if (!client) co_return fail(client.error());
        // The short text and the low sample rate keep the synthesis small, as a real one has to be
        // asked for to learn whether the key works.
        TtsOptions o{.model = "mistv3", .voice = "astra", .language = "en", .sample_rate = 8000};
        auto built = (*client)->request("Test.", o);
        if (!built) co_return fail(built.error());
        req = std::move(*built);
        req.timeout = kKeyTestLimit;
    } else {
        label = "Sarvam AI";
        auto key = env.key(id);
        if (!key) co_return fail(key.error());
        req.method = http::Method::post;
        req.url = trim_slash(env.base_url("sarvam", sarvam::kDefaultBase)) + "/text-to-speech/stream";
        req.headers.push_back(http::key_header("api-subscription-key", *key));
        req.headers.push_back(http::Header{"Content-Type", "application/json", false});
        TtsOptions o{.model = "bulbul:v3", .voice = "shubh", .language = "en-IN", .sample_rate = 8000};
        req.body = json::dump(sarvam::tts_body("a", o, 8000, 1.0f));
    }
    // `send` returns once status and headers are in and has already turned an error status into an
    // error. The response is dropped with its body unread when the coroutine ends.
    auto res = co_await http::send(label, env.client, std::move(req));
    if (!res) co_return fail(res.error());
    co_return Checked{(id == "rime" ? kRime : kSarvam).str(), std::nullopt};
}

// Ids with a check of their own are matched first, and what remains falls through to the general
// model list at the end. A new provider therefore needs a line here only if that list can't test
// its key.
Task<Checked> run_check(std::shared_ptr<const ProviderRegistry> registry, const ProviderEnv& env,
                        const std::string& id, const catalog::ProviderSpec& spec) {
    if (id == "openai" || id == "groq" || id == "deepseek" || id == "local_openai") {
        co_return co_await check_openai_compatible(env, id);
    }
    if (id == "chatgpt") co_return co_await check_chatgpt(env);
    if (id == "anthropic" || id == "gemini") co_return co_await check_list(registry, env, id, S::llm, std::nullopt);
    if (id == "elevenlabs") co_return co_await check_list(registry, env, id, S::tts, std::nullopt);
    if (id == "deepgram") co_return co_await check_deepgram(env);
    if (id == "cartesia") co_return co_await check_cartesia(env);
    if (id == "gladia") {
        co_return co_await check_simple(env, id, "Gladia", "https://api.gladia.io",
                                        "/v2/pre-recorded?limit=1", "x-gladia-key", kGladia);
    }
    if (id == "soniox") co_return co_await check_soniox(env);
    if (id == "azure_speech") co_return co_await check_azure(env);
    if (id == "rime" || id == "sarvam") co_return co_await check_synthesis(env, id);

    // The first stage in the order stt, tts, llm wins: a provider with both stt and tts is tested
    // through its stt list, and one with neither counts as llm.
    const S stage = spec.capabilities.stt ? S::stt : spec.capabilities.tts ? S::tts : S::llm;
    // Being in the catalog doesn't mean that a client is registered for the stage, so this is
    // asked before the list is requested.
    if (!registry->has(stage, id)) co_return fail(ErrorCode::provider, i18n::Phrase(kNotYet, spec.name));
    co_return co_await check_list(registry, env, id, stage, std::string(spec.name));
}

}  // namespace

// `env` and `id` are taken by value so that they live in this coroutine's frame. The checks below
// take them by reference and stay suspended during network waits, when a caller's own objects
// might be gone.
Task<ProviderTestResult> test_provider(std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
                                       std::string id, runtime::Clock& clock) {
    auto spec = catalog::require(id);
    if (!spec) co_return fail(spec.error());
    // Stops here before the clock is read or a key is looked up, so an announced provider costs no
    // request.
    if ((*spec)->coming_soon) co_return fail(AppError::coming_soon((*spec)->name));
    const auto start = clock.now();
    auto checked = co_await run_check(std::move(registry), env, id, **spec);
    if (!checked) co_return fail(checked.error());
    // Covers the whole check, including building the client and parsing the answer, not just the
    // network time. A negative span is raised to 0 below before the unsigned cast; otherwise -5
    // would turn into a huge value and be clamped to 4,294,967,295 ms.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    co_return ProviderTestResult{u32(static_cast<std::size_t>(std::max<std::int64_t>(0, elapsed))),
                                 std::move(checked->detail), checked->count};
}

}  // namespace vortell::providers
