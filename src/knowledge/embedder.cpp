/*
 * Turns batches of text into vectors by posting JSON to OpenAI's embeddings interface or to an
 * Ollama server, and also finds such a server and lists its models. Each `embed` notes how many
 * texts it was given, sends them in one request and passes the answer with that count to a parser,
 * which accepts it only when it holds one vector per text. For Ollama, `find` cleans the
 * configured address into the base that `tags` and the embedder append their paths to, and
 * `is_embedding` picks out the listed models that make vectors.
 */
#include "knowledge/embedder.h"

#include <algorithm>
#include <utility>

#include "core/util.h"
#include "providers/http.h"

namespace vortell::knowledge {

namespace asio = boost::asio;
namespace ph = providers::http;

namespace {

constexpr std::string_view kOpenAi = "OpenAI";
constexpr std::string_view kOllama = "Ollama";

// One vector of numbers, or nothing when the value is not an array of numbers.
std::optional<std::vector<float>> vector_of(const json::Value& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<float> out;
    out.reserve(v.size());
    for (const auto& x : v) {
        // One element that is not a number rejects the whole array; skipping it would shift the
        // later components into the wrong dimensions.
        if (!x.is_number()) return std::nullopt;
        out.push_back(x.get<float>());
    }
    return out;
}

class OpenAiEmbedder final : public Embedder {
public:
    explicit OpenAiEmbedder(providers::openai::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

    std::string key() const override { return "openai:" + std::string(kOpenAiEmbeddingModel); }
    std::string label() const override { return std::string(kOpenAiEmbeddingModel) + " · OpenAI"; }

    asio::awaitable<Result<Vectors>> embed(std::vector<std::string> texts, bool) override {
        // Counted before `texts` is moved into the request body, since the parser needs the number
        // afterwards.
        const std::size_t count = texts.size();
        if (count == 0) co_return Vectors{};
        // "float" asks for plain JSON arrays, the one form `vector_of` accepts; a base64 string
        // would be rejected as invalid.
        json::Value body = {{"model", kOpenAiEmbeddingModel}, {"input", std::move(texts)},
                            {"encoding_format", "float"}};
        ph::Request req{.method = ph::Method::post, .url = endpoint_.url("embeddings")};
        req.headers.push_back({"Content-Type", "application/json"});
        endpoint_.authorize(req);
        req.body = json::dump(body);
        req.timeout = kEmbedTimeout;
        // `endpoint_` is read again after this suspension, so the embedder has to stay alive until
        // the awaitable has finished.
        auto answer = co_await ph::send_json(endpoint_.label, endpoint_.client, std::move(req));
        if (!answer) co_return fail(std::move(answer).error());
        co_return parse_openai_vectors(*answer, count, endpoint_.label.phrase().str());  // "OpenAI", a brand
    }

private:
    providers::openai::Endpoint endpoint_;
};

class OllamaEmbedder final : public Embedder {
public:
    OllamaEmbedder(platform::http::Client client, std::string base, std::string model)
        : client_(std::move(client)), base_(std::move(base)), model_(std::move(model)) {}

    // The catalogue names a model without its tag; a server lists a pulled model with ":latest".
    std::string key() const override { return "ollama:" + short_name(); }
    std::string label() const override { return short_name() + " · Ollama"; }

    asio::awaitable<Result<Vectors>> embed(std::vector<std::string> texts, bool passage) override {
        const std::size_t count = texts.size();
        if (count == 0) co_return Vectors{};
        // nomic-embed-text was trained with task prefixes and ranks poorly without them.
        if (model_.starts_with("nomic-embed-text")) {
            // A question "what is a lease" goes out as "search_query: what is a lease", while the
            // same words in a passage start with "search_document: ".
            const std::string_view prefix = passage ? "search_document: " : "search_query: ";
            // `texts` is a by-value parameter, so the prefixes are written into the coroutine's
            // own strings.
            for (auto& t : texts) t.insert(0, prefix);
        }
        // `truncate` has the server shorten a text that exceeds the model's context instead of
        // refusing the request.
        json::Value body = {{"model", model_}, {"input", std::move(texts)}, {"truncate", true}};
        // The path is simply appended, so `base_` must come without a trailing slash, as `find`
        // returns it.
        ph::Request req{.method = ph::Method::post, .url = base_ + "/api/embed"};
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = json::dump(body);
        req.timeout = kEmbedTimeout;
        auto answer = co_await ph::send_json(kOllama, client_, std::move(req));
        if (!answer) co_return fail(std::move(answer).error());
        co_return parse_ollama_vectors(*answer, count, kOllama);
    }

private:
    // Drops only the default tag: "bge-m3:latest" becomes "bge-m3", but "bge-m3:567m" keeps its
    // tag and so has a key of its own.
    std::string short_name() const {
        std::string_view name = model_;
        if (name.ends_with(":latest")) name.remove_suffix(7);
        return std::string(name);
    }

    platform::http::Client client_;
    std::string base_;
    std::string model_;  // as the server lists it, tag kept: the requests name it so
};

bool mentions(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::shared_ptr<Embedder> openai_embedder(providers::openai::Endpoint endpoint) {
    return std::make_shared<OpenAiEmbedder>(std::move(endpoint));
}

std::shared_ptr<Embedder> ollama_embedder(platform::http::Client client, std::string base, std::string model) {
    return std::make_shared<OllamaEmbedder>(std::move(client), std::move(base), std::move(model));
}

Result<Vectors> parse_openai_vectors(const json::Value& body, std::size_t count, std::string_view service) {
    const auto it = body.is_object() ? body.find("data") : body.end();
    // A wrong count fails the whole batch, because callers match vectors to texts by position.
    if (!body.is_object() || it == body.end() || !it->is_array() || it->size() != count)
        return fail(ph::cut_off(service));
    // Sized up front so that items can be stored by their index, in whatever order they arrive.
    Vectors out(count);
    std::vector<bool> seen(count, false);
    for (const auto& item : *it) {
        if (!item.is_object()) return fail(ph::cut_off(service));
        const auto index = item.find("index");
        const auto embedding = item.find("embedding");
        // A negative or fractional index such as -1 or 1.5 stops here, before the conversion to an
        // unsigned integer.
        if (index == item.end() || !index->is_number_unsigned() || embedding == item.end())
            return fail(ph::cut_off(service));
        const auto i = index->get<std::uint64_t>();
        // The range test must come first, as it guards `seen[i]`. With exactly `count` items and
        // no repeated index, every slot ends up filled: for two texts, indexes 1, 0 are accepted,
        // while 0, 0 fails on the second item instead of leaving slot 1 empty.
        if (i >= count || seen[i]) return fail(ph::cut_off(service));
        auto v = vector_of(*embedding);
        if (!v) return fail(ph::cut_off(service));
        seen[i] = true;
        out[i] = std::move(*v);
    }
    return out;
}

Result<Vectors> parse_ollama_vectors(const json::Value& body, std::size_t count, std::string_view service) {
    const auto it = body.is_object() ? body.find("embeddings") : body.end();
    if (!body.is_object() || it == body.end() || !it->is_array() || it->size() != count)
        return fail(ph::cut_off(service));
    Vectors out;
    out.reserve(count);
    // These items carry no index, so the server's order is taken as the order of the texts.
    for (const auto& item : *it) {
        auto v = vector_of(item);
        if (!v) return fail(ph::cut_off(service));
        out.push_back(std::move(*v));
    }
    return out;
}

namespace ollama {

bool OllamaModel::is_embedding() const {
    const std::string lowered = util::lower_ascii(name);
    // "embed" may stand anywhere in the name, the other two only at its start: "BGE-M3:latest" is
    // lowered to "bge-m3:latest" and matches.
    if (mentions(lowered, "embed") || lowered.starts_with("bge") || lowered.starts_with("all-minilm"))
        return true;
    auto encoder = [](std::string_view f) {
        const std::string l = util::lower_ascii(f);
        return l == "bert" || l.ends_with("-bert") || l == "xlm-roberta" || l == "nomic-bert";
    };
    if (encoder(family)) return true;
    // Reached when neither the name nor the main family decides; an empty list gives false.
    return std::any_of(families.begin(), families.end(), encoder);
}

Result<std::vector<OllamaModel>> parse_tags(const json::Value& body) {
    const auto it = body.is_object() ? body.find("models") : body.end();
    if (!body.is_object() || it == body.end() || !it->is_array()) return fail(ph::cut_off(kOllama));
    std::vector<OllamaModel> out;
    for (const auto& m : *it) {
        // Entries that are not objects or have no name are skipped, so one odd entry doesn't cost
        // the rest of the list.
        if (!m.is_object()) continue;
        OllamaModel model;
        if (auto n = m.find("name"); n != m.end() && n->is_string()) {
            model.name = n->get<std::string>();
        } else if (auto n2 = m.find("model"); n2 != m.end() && n2->is_string()) {
            model.name = n2->get<std::string>();
        }
        if (model.name.empty()) continue;
        if (auto d = m.find("details"); d != m.end() && d->is_object()) {
            // Missing or null details leave the fields empty, and `is_embedding` then goes by the
            // name alone.
            if (auto f = d->find("family"); f != d->end() && f->is_string()) model.family = f->get<std::string>();
            if (auto fs = d->find("families"); fs != d->end() && fs->is_array()) {
                for (const auto& f : *fs) {
                    if (f.is_string()) model.families.push_back(f.get<std::string>());
                }
            }
        }
        out.push_back(std::move(model));
    }
    return out;
}

asio::awaitable<std::optional<std::string>> find(platform::http::Client client, std::string endpoint,
                                                 std::chrono::milliseconds limit) {
    std::string base(util::trim(endpoint));
    while (base.ends_with("/")) base.pop_back();
    // Slashes are stripped before and after this step: "host/v1/" must first become "host/v1" for
    // the suffix to match, and "host//v1" leaves "host/" behind.
    if (base.ends_with("/v1")) base.resize(base.size() - 3);
    while (base.ends_with("/")) base.pop_back();
    // An empty address also ends here, before a request is made.
    if (!base.starts_with("http://") && !base.starts_with("https://")) co_return std::nullopt;
    ph::Request req{.method = ph::Method::get, .url = base + "/api/version"};
    req.timeout = limit;
    auto answer = co_await ph::send_json(kOllama, client, std::move(req), 64 * 1024);
    if (!answer || !answer->is_object()) co_return std::nullopt;
    const auto version = answer->find("version");
    // Another server may well answer this path with JSON; requiring a "version" string is what
    // tells Ollama from it.
    if (version == answer->end() || !version->is_string()) co_return std::nullopt;
    co_return base;
}

asio::awaitable<Result<std::vector<OllamaModel>>> tags(platform::http::Client client, std::string base) {
    ph::Request req{.method = ph::Method::get, .url = base + "/api/tags"};
    req.timeout = std::chrono::seconds(5);
    auto answer = co_await ph::send_json(kOllama, client, std::move(req));
    if (!answer) co_return fail(std::move(answer).error());
    co_return parse_tags(*answer);
}

}  // namespace ollama

}  // namespace vortell::knowledge
