/*
 * Talks HTTP to a local language-model server: detects which one answers, lists, downloads and
 * deletes models, and imports GGUF files. The short probes share one request builder with a time
 * limit, and their JSON answers are read through a lookup helper that tolerates missing fields.
 * Functions that build "/api/..." URLs expect a base already reduced by `base_of`, while `find`
 * and `status` take the raw endpoint and reduce it themselves. No state outlives a call; the
 * coroutines take their strings by value because they are read again after suspension points.
 * Failures come back as localized errors, or inside the returned record for `status`.
 */
#include "local_models/ollama.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"
#include "local_models/log_impl.h"
#include "platform/runtime/timeout.h"
#include "providers/http.h"

namespace vortell::local_models::ollama {

namespace asio = boost::asio;
namespace http = platform::http;
using i18n::Text;

namespace {

// Applied by `get()`, so it covers the probes and the model lists. The text of `kSlow` spells out
// the same 3 seconds in four languages and has to change together with this value.
constexpr auto kProbeLimit = std::chrono::seconds(3);
// Upper bound for an answer read into memory, 4 MiB. The progress stream of a pull is read chunk
// by chunk and is not subject to it.
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
constexpr std::string_view kOllama = "Ollama";

// Each `Text` holds the same message in Romanian, English, Italian and Spanish, in that order. A
// `{}` has to appear in all four, since the argument is filled into whichever language is chosen.
constexpr Text kNotRunning{
    "Ollama nu rulează la {}. Pornește aplicația Ollama (sau `ollama serve` într-un terminal) și încearcă din nou; o "
    "poți instala de pe https://ollama.com.",
    "Ollama isn't running at {}. Start the Ollama app (or `ollama serve` in a terminal) and try again; you can install "
    "it from https://ollama.com.",
    "Ollama non è in esecuzione su {}. Avvia l'app Ollama (o `ollama serve` in un terminale) e riprova; puoi "
    "installarla da https://ollama.com.",
    "Ollama no se está ejecutando en {}. Inicia la aplicación Ollama (o `ollama serve` en una terminal) y vuelve a "
    "intentarlo; puedes instalarla desde https://ollama.com."};
constexpr Text kBadList{"Ollama a trimis o listă de modele invalidă.", "Ollama sent an invalid model list.",
                        "Ollama ha inviato un elenco di modelli non valido.",
                        "Ollama envió una lista de modelos no válida."};
constexpr Text kNoAddress{"Adresa serverului nu e setată.", "The server address isn't set.",
                          "L'indirizzo del server non è impostato.", "La dirección del servidor no está configurada."};
constexpr Text kNoChat{"Ollama rulează, dar nu are niciun model de conversație. Descarcă unul din lista de mai jos.",
                       "Ollama is running, but has no chat model. Download one from the list below.",
                       "Ollama è in esecuzione, ma non ha alcun modello di chat. Scaricane uno dall'elenco qui sotto.",
                       "Ollama se está ejecutando, pero no tiene ningún modelo de chat. Descarga uno de la lista de "
                       "abajo."};
// Used only when the model list of a server not recognised as Ollama times out; other transport
// failures there give `kNothing`.
constexpr Text kSlow{"Serverul de la {} nu a răspuns în 3 secunde.", "The server at {} didn't respond within 3 seconds.",
                     "Il server su {} non ha risposto entro 3 secondi.", "El servidor en {} no respondió en 3 segundos."};
constexpr Text kNothing{
    "Nimic nu răspunde la {}. Pornește Ollama (aplicația sau `ollama serve`) sau serverul LM Studio (Developer → Start "
    "Server).",
    "Nothing responds at {}. Start Ollama (the app or `ollama serve`) or the LM Studio server (Developer → Start "
    "Server).",
    "Nessuna risposta su {}. Avvia Ollama (l'app o `ollama serve`) o il server di LM Studio (Developer → Start Server).",
    "Nada responde en {}. Inicia Ollama (la aplicación o `ollama serve`) o el servidor de LM Studio (Developer → Start "
    "Server)."};
constexpr Text kLocalServer{"Serverul LLM local", "The local LLM server", "Il server LLM locale", "El servidor LLM local"};
constexpr Text kNoModelLoaded{"Serverul răspunde, dar nu are niciun model încărcat.",
                              "The server responds, but has no model loaded.",
                              "Il server risponde, ma non ha alcun modello caricato.",
                              "El servidor responde, pero no tiene ningún modelo cargado."};
constexpr Text kPullError{"Ollama nu a putut descărca modelul: {}", "Ollama couldn't download the model: {}",
                          "Ollama non è riuscito a scaricare il modello: {}", "Ollama no pudo descargar el modelo: {}"};
// The 2 minutes match the default `PullOptions::stall_limit` of 120,000 ms; the wording does not
// follow a caller who passes another limit.
constexpr Text kPullStuck{"Ollama nu a mai raportat progresul de 2 minute; descărcarea pare blocată.",
                          "Ollama hasn't reported progress for 2 minutes; the download seems stuck.",
                          "Ollama non segnala progressi da 2 minuti; il download sembra bloccato.",
                          "Ollama no informa del progreso desde hace 2 minutos; la descarga parece atascada."};
constexpr Text kPullClosed{"Conexiunea cu Ollama s-a închis înainte de terminarea descărcării. Încearcă din nou.",
                           "The connection to Ollama closed before the download finished. Try again.",
                           "La connessione con Ollama si è chiusa prima della fine del download. Riprova.",
                           "La conexión con Ollama se cerró antes de terminar la descarga. Inténtalo de nuevo."};
constexpr Text kCreateError{"Ollama nu a putut importa modelul: {}", "Ollama couldn't import the model: {}",
                            "Ollama non è riuscito a importare il modello: {}", "Ollama no pudo importar el modelo: {}"};

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The method is left at the request's default. Requests that change something or carry a body are
// built by hand instead, so they do not inherit the probe limit.
http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    r.timeout = kProbeLimit;
    return r;
}

// The body of a finished answer as text (empty when it cannot be read).
asio::awaitable<std::string> body_text(http::Response& res) {
    // A failed read becomes an empty string, so callers building an error from a bad status can
    // still report the status itself. `res` is held by reference and must stay alive until the
    // await finishes.
    auto all = co_await res.read_all(kMaxBody);
    co_return all.data.value_or(std::string());
}

bool ok_status(std::uint16_t s) { return s >= 200 && s < 300; }

// Gives null both for a missing key and for a value that is not an object, so callers need no type
// check first. The pointer refers into `v` and is valid only while `v` lives unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

}  // namespace

// Strict about `name`, which must be a string, and lenient about `details`, where parts of an
// unexpected type are skipped. The unnamed pointer parameter carries no data; it only ties the
// overload to the type being read.
json::Expected<OllamaModel> json_read(const json::Value& v, const OllamaModel*) {
    if (!v.is_object()) return json::invalid_type(v, "struct OllamaModel");
    OllamaModel m;
    const auto* name = member(v, "name");
    if (!name) return json::error("missing field `name`");
    if (!name->is_string()) return json::invalid_type(*name, "a string");
    m.name = name->get<std::string>();
    // A missing or null size leaves 0, but a present value that cannot be read as an unsigned
    // 64-bit number rejects the model.
    if (const auto* size = member(v, "size"); size && !size->is_null()) {
        auto s = json::read<std::uint64_t>(*size);
        if (!s) return std::unexpected(s.error());
        m.size = *s;
    }
    if (const auto* d = member(v, "details"); d && d->is_object()) {
        if (const auto* f = member(*d, "family"); f && f->is_string()) m.details.family = f->get<std::string>();
        if (const auto* fs = member(*d, "families"); fs && fs->is_array()) {
            std::vector<std::string> list;
            for (const auto& e : *fs) {
                if (e.is_string()) list.push_back(e.get<std::string>());
            }
            // An array without strings gives an empty list, whereas a missing or non-array
            // `families` leaves the optional unset.
            m.details.families = std::move(list);
        }
    }
    return m;
}

// Works from names and families alone, without asking the server. `status` uses it to keep
// embedding models out of the chat list, while `tags` still returns them.
bool OllamaModel::is_embedding() const {
    const std::string lower = util::lower_ascii(name);
    if (lower.find("embed") != std::string::npos) return true;
    if (lower.starts_with("bge")) return true;
    if (lower.find("minilm") != std::string::npos) return true;
    // A substring test, so a family such as "nomic-bert" matches as well as plain "bert".
    auto bert = [](std::string_view f) { return util::lower_ascii(f).find("bert") != std::string::npos; };
    if (bert(details.family)) return true;
    if (details.families) {
        for (const auto& f : *details.families) {
            if (bert(f)) return true;
        }
    }
    return false;
}

std::string base_of(std::string_view endpoint) {
    std::string s = trim_slashes(std::string(util::trim(endpoint)));
    if (s.ends_with("/v1")) s.resize(s.size() - 3);
    return trim_slashes(std::move(s));
}

// "demo" equals "demo:latest" but not "demo:7b". Letter case counts, so "Demo" and "demo" differ.
bool same_model(std::string_view a, std::string_view b) {
    auto full = [](std::string_view n) {
        std::string s(n);
        if (s.find(':') == std::string::npos) s += ":latest";
        return s;
    };
    return full(a) == full(b);
}

AppError not_running(std::string_view address) {
    return AppError::make(ErrorCode::network, i18n::Phrase(kNotRunning, address));
}

std::string slug(std::string_view display_name) {
    std::string lowered;
    // The root locale keeps the result independent of the computer's language; under Turkish
    // rules, for example, "I" would lower to a dotless letter. Lower-casing comes before
    // `safe_name`, which then sees the lowered text.
    icu::UnicodeString::fromUTF8(icu::StringPiece(display_name.data(), static_cast<int32_t>(display_name.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    return models::safe_name(lowered);
}

// "Demo 1.5.Q4" becomes "demo_1.5.q4" in `slug` and "demo_1-5-q4" here.
std::string gguf_model_name(std::string_view display_name) {
    std::string s = slug(display_name);
    for (char& c : s) {
        if (c == '.') c = '-';
    }
    return s;
}

// Requires a 2xx answer whose body is a JSON object with a "version" key, so another server that
// happens to answer this path with a page or a list is not taken for Ollama. Every failure, a
// timeout included, is just false.
asio::awaitable<bool> is_ollama(std::string base, Client client) {
    if (base.empty()) co_return false;
    auto sent = co_await client.send(get(base + "/api/version"));
    if (!sent || !ok_status(sent.response->status())) co_return false;
    auto text = co_await body_text(*sent.response);
    auto v = json::parse(text);
    co_return v && v->is_object() && v->contains("version");
}

asio::awaitable<std::optional<std::string>> find(std::string endpoint, Client client) {
    std::string base = base_of(endpoint);
    if (base.empty()) co_return std::nullopt;
    const bool yes = co_await is_ollama(base, client);
    if (!yes) co_return std::nullopt;
    co_return base;
}

// Returns every listed model, embedding models included. A missing or null "models" field is an
// empty list, not an error; a body that is unreadable, not a JSON object or holds a malformed list
// gives `kBadList`.
Task<std::vector<OllamaModel>> tags(std::string base, Client client) {
    auto sent = co_await client.send(get(base + "/api/tags"));
    if (!sent) co_return fail(not_running(base));
    http::Response& res = *sent.response;
    if (!ok_status(res.status())) {
        auto text = co_await body_text(res);
        co_return fail(providers::http::status_error(kOllama, res.status(), text));
    }
    auto all = co_await res.read_all(kMaxBody);
    if (!all.data) co_return fail(ErrorCode::provider, i18n::Phrase(kBadList));
    auto v = json::parse(*all.data);
    if (!v || !v->is_object()) co_return fail(ErrorCode::provider, i18n::Phrase(kBadList));
    std::vector<OllamaModel> out;
    if (const auto* list = member(*v, "models"); list && !list->is_null()) {
        auto models = json::read<std::vector<OllamaModel>>(*list);
        if (!models) co_return fail(ErrorCode::provider, i18n::Phrase(kBadList));
        out = std::move(*models);
    }
    co_return out;
}

Task<void> remove(std::string base, std::string name, Client client) {
    http::Request r;
    r.method = http::Method::del;
    r.url = base + "/api/delete";
    r.headers.push_back({"Content-Type", "application/json"});
    json::Ordered body = json::Ordered::object();
    body["model"] = name;
    r.body = json::dump(body);
    auto sent = co_await client.send(std::move(r));
    if (!sent) {
        // Only a refused or failed connection means the server is not running; other transport
        // errors keep their own description.
        if (sent.error.kind == http::ErrorKind::connect) co_return fail(not_running(base));
        co_return fail(providers::http::transport_error(kOllama, sent.error));
    }
    const auto st = sent.response->status();
    // Accepting 404 makes a repeated delete harmless: the second call finds nothing and still
    // succeeds.
    if (ok_status(st) || st == 404) co_return Result<void>{};
    auto text = co_await body_text(*sent.response);
    co_return fail(providers::http::status_error(kOllama, st, text));
}

// Tries Ollama first and falls back on the OpenAI-compatible list. In the fallback up to three
// requests run one after another, each with its own 3-second limit, so an unresponsive address can
// take several seconds. `error` may be set together with `reachable`: the server answers but
// offers no usable model.
asio::awaitable<LocalLlmStatus> status(std::string endpoint_in, Client client) {
    LocalLlmStatus out;
    out.endpoint = std::string(util::trim(endpoint_in));
    if (out.endpoint.empty()) {
        out.error = kNoAddress.str();
        co_return out;
    }
    const std::string base = base_of(out.endpoint);
    const bool ollama = co_await is_ollama(base, client);
    if (ollama) {
        // Set before the list is requested, so a failed listing still tells the caller which
        // server was found, with `reachable` left false.
        out.server = LocalLlmServer::ollama;
        auto listed = co_await tags(base, client);
        if (!listed) {
            out.error = listed.error().message;
            co_return out;
        }
        out.reachable = true;
        for (const auto& m : *listed) {
            if (!m.is_embedding()) out.models.push_back(m.name);
        }
        if (out.models.empty()) out.error = kNoChat.str();
        co_return out;
    }
    // This path hangs off the endpoint, which keeps its "/v1", unlike the "/api/..." paths built
    // from `base`.
    auto sent = co_await client.send(get(out.endpoint + "/models"));
    if (!sent) {
        out.error = sent.error.kind == http::ErrorKind::timeout ? i18n::format(kSlow, out.endpoint)
                                                                : i18n::format(kNothing, out.endpoint);
        co_return out;
    }
    http::Response& res = *sent.response;
    auto text = co_await body_text(res);
    if (!ok_status(res.status())) {
        out.error = providers::http::status_error(kLocalServer.get(), res.status(), text).message;
        co_return out;
    }
    // A 2xx status is enough to count as reachable. If the body is not JSON or has no "data"
    // array, the list stays empty and the answer ends with `kNoModelLoaded`.
    out.reachable = true;
    auto v = json::parse(text);
    if (v) {
        if (const auto* data = member(*v, "data"); data && data->is_array()) {
            for (const auto& e : *data) {
                const auto* id = member(e, "id");
                if (!id || !id->is_string()) continue;
                const auto s = id->get<std::string>();
                if (s.find("embed") != std::string::npos) continue;
                out.models.push_back(s);
            }
        }
    }
    // Tells LM Studio apart by its own REST path. A failure here only selects `openai_compatible`;
    // the models already collected and `reachable` are kept.
    auto lm = co_await client.send(get(base + "/api/v0/models"));
    out.server = lm && ok_status(lm.response->status()) ? LocalLlmServer::lm_studio : LocalLlmServer::openai_compatible;
    if (out.models.empty()) out.error = kNoModelLoaded.str();
    co_return out;
}

// Sends the request, then reads progress lines until the stream ends, an error arrives, the stall
// limit passes or `cancel` fires. `sink` and `options.clock` are not owned and must outlive the
// coroutine.
Task<void> pull(Client client, std::string base, std::string model, runtime::CancelToken cancel, ProgressSink& sink,
                PullOptions options) {
    // The same clock measures the stall limit and the spacing of reports, so a substituted clock
    // governs both.
    runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
    http::Request r;
    r.method = http::Method::post;
    r.url = base + "/api/pull";
    r.headers.push_back({"Content-Type", "application/json"});
    json::Ordered body = json::Ordered::object();
    body["model"] = model;
    body["stream"] = true;
    r.body = json::dump(body);
    // No time limit applies while waiting for the response to start. Only cancellation can
    // therefore end this wait without a value, which is why the check below maps every such end to
    // `cancelled()`.
    auto sending = runtime::bounded_wait(client.send(std::move(r)), std::nullopt, clock, cancel);
    auto sent = co_await std::move(sending);
    if (sent.ended != runtime::Ended::value) co_return fail(download::cancelled());
    http::SendResult& result = *sent.value;
    if (!result) {
        if (result.error.kind == http::ErrorKind::connect) co_return fail(not_running(base));
        co_return fail(providers::http::transport_error(kOllama, result.error));
    }
    http::Response& res = *result.response;
    if (!ok_status(res.status())) {
        auto text = co_await body_text(res);
        co_return fail(providers::http::status_error(kOllama, res.status(), text));
    }

    std::string buffer;
    // Keyed by digest because the lines of one layer replace each other. With A at (50, 100) and B
    // at (0, 300) the report is 50 of 400; a later A line of (100, 100) makes it 100 of 400, not
    // 150 of 500.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> layers;  // digest -> (completed, total)
    bool success = false;
    // Starting one second in the past lets the first progress line through at once for any
    // `report_every` up to a second.
    auto last_report = clock.now() - std::chrono::seconds(1);
    for (;;) {
        // The limit covers the wait for one chunk and starts anew with the next, so a long
        // download goes on as long as data keeps arriving.
        auto reading = runtime::bounded_wait(res.next_chunk(), options.stall_limit, clock, cancel);
        auto got = co_await std::move(reading);
        if (got.ended == runtime::Ended::timed_out) co_return fail(ErrorCode::timeout, i18n::Phrase(kPullStuck));
        if (got.ended != runtime::Ended::value) co_return fail(download::cancelled());
        http::Chunk& chunk = *got.value;
        if (chunk.error) co_return fail(providers::http::transport_error(kOllama, *chunk.error));
        // No data and no error marks the end of the stream. Without an earlier "success" line, a
        // clean close still means the download was cut short.
        if (!chunk.data) {
            if (success) co_return Result<void>{};
            co_return fail(ErrorCode::network, i18n::Phrase(kPullClosed));
        }
        // Chunk borders need not fall on line ends, so text is collected here and only complete
        // lines are parsed.
        buffer += *chunk.data;
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            auto line = json::parse(std::string_view(buffer).substr(start, nl - start));
            if (!line || !line->is_object()) continue;
            // Ollama can report a failure inside the stream after a 2xx status, so the status
            // check above does not replace this one.
            if (const auto* e = member(*line, "error"); e && e->is_string()) {
                co_return fail(ErrorCode::provider, i18n::Phrase(kPullError, e->get<std::string>()));
            }
            std::string st;
            if (const auto* s = member(*line, "status"); s && s->is_string()) st = s->get<std::string>();
            const auto* digest = member(*line, "digest");
            const auto* total = member(*line, "total");
            const auto* completed = member(*line, "completed");
            if (digest && digest->is_string() && total && total->is_number_unsigned()) {
                const auto t = total->get<std::uint64_t>();
                // A layer line without a usable "completed" counts as 0 bytes done, but its total
                // already enters the sum. The clamp keeps a layer from reporting more than its
                // total.
                std::uint64_t c = completed && completed->is_number_unsigned() ? completed->get<std::uint64_t>() : 0;
                layers[digest->get<std::string>()] = {std::min(c, t), t};
            }
            std::uint64_t downloaded = 0, sum = 0;
            for (const auto& [_, l] : layers) {
                downloaded += l.first;
                sum += l.second;
            }
            const bool verifying = st.find("verifying") != std::string::npos || st.find("writing manifest") != std::string::npos;
            // Only noted here; the loop reads on to the end of the stream, so a later error line,
            // a stall or a cancellation still decides the result.
            if (st == "success") {
                success = true;
                continue;
            }
            const auto now = clock.now();
            // Verifying lines skip the throttle so that the change of stage shows at once.
            // Download lines arriving sooner than `report_every` are dropped, though their numbers
            // stay in `layers` for the next report.
            if (verifying || now - last_report >= options.report_every) {
                sink.report(verifying ? LocalProgressState::verifying : LocalProgressState::downloading, downloaded,
                            sum > 0 ? std::optional<std::uint64_t>(sum) : std::nullopt);
                last_report = now;
            }
        }
        // `start` is just past the last newline, or 0 when there was none. After `{"status":"a"}`,
        // a newline and `{"sta`, 15 characters go and the 5 of the unfinished line wait for the
        // next chunk.
        buffer.erase(0, start);
    }
}

Task<void> create_from_gguf(Client client, asio::thread_pool& pool, std::string base,
                            std::shared_ptr<const regular_file::OpenFile> file, std::filesystem::path path,
                            std::string name) {
    // Asked first because hashing reads the whole file, which would be wasted work with no server
    // there.
    const bool up = co_await is_ollama(base, client);
    if (!up) co_return fail(not_running(base));
    auto hashed = co_await download::hash_open_file(pool, file, path);
    if (!hashed) co_return fail(hashed.error());
    // The same string names the blob in the check, in the upload and in the create request; the
    // three have to agree for the server to find the file.
    const std::string digest = "sha256:" + *hashed;

    http::Request head;
    head.method = http::Method::head;
    head.url = base + "/api/blobs/" + digest;
    auto checked = co_await client.send(std::move(head));
    if (!checked) co_return fail(not_running(base));
    // Any status outside 2xx leads to the upload. When the blob is already there, a repeated
    // import skips the transfer and goes straight to creation.
    if (!ok_status(checked.response->status())) {
        http::Request up_req;
        up_req.method = http::Method::post;
        up_req.url = base + "/api/blobs/" + digest;
        // The body comes from the open file rather than from `path`, so replacing the file at that
        // path after hashing does not change what is sent.
        up_req.body_file = http::BodyFile{file, file->size_bytes()};
        auto uploaded = co_await providers::http::send(kOllama, client, std::move(up_req));
        if (!uploaded) co_return fail(uploaded.error());
    }

    // JSON text has to be UTF-8, hence the lossy conversion of the name. A path ending in a
    // separator has no file name and gets the fallback.
    std::string file_name = path.has_filename() ? util::utf8_lossy(path.filename().string()) : std::string("model.gguf");
    json::Value create = json::Value::object();  // keys in sorted order
    create["files"][file_name] = digest;
    create["model"] = name;
    // Without streaming the outcome arrives as one JSON object, which `send_json` can return
    // whole. No progress comes in the meantime, so the request gets a 10-minute limit of its own.
    create["stream"] = false;
    http::Request c;
    c.method = http::Method::post;
    c.url = base + "/api/create";
    c.timeout = std::chrono::seconds(600);
    c.headers.push_back({"Content-Type", "application/json"});
    c.body = json::dump(create);
    auto answer = co_await providers::http::send_json(kOllama, client, std::move(c));
    if (!answer) co_return fail(answer.error());
    // An "error" field in an otherwise accepted answer still means that the model was not created.
    if (const auto* e = member(*answer, "error"); e && e->is_string()) {
        co_return fail(ErrorCode::provider, i18n::Phrase(kCreateError, e->get<std::string>()));
    }
    logger().info("ollama: modelul {} a fost creat dintr-un fișier GGUF", name);
    co_return Result<void>{};
}

}  // namespace vortell::local_models::ollama
