/*
 * Gets vectors from an Ollama server or from OpenAI over HTTP, and decides which embedder is in
 * use. Both remote embedders work alike: they cut the texts into chunks, send one request at a
 * time, check the answer, scale its vectors and append them, so that the output lines up with the
 * input. The first failure ends the call and drops the vectors already received. The selection
 * reads the stored key from the database, probes what can run at the moment and falls back to the
 * first entry when the key matches none.
 */
#include "local_models/engines/embedders.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/json.h"
#include "core/test_bases.h"
#include "core/util.h"
#include "db/settings.h"
#include "local_models/engines/log_impl.h"
#include "local_models/ollama.h"
#include "providers/http.h"
#include "secrets/accounts.h"

namespace vortell::local_models {

namespace {

namespace http = platform::http;

constexpr std::string_view kLatest = ":latest";
constexpr std::string_view kOpenAiPublicBase = "https://api.openai.com/v1";
constexpr std::chrono::milliseconds kOllamaLimit{120'000};

constexpr i18n::Text kOllamaInvalid{"Ollama a trimis embeddings nevalide.", "Ollama sent invalid embeddings.",
                                    "Ollama ha inviato embedding non validi.", "Ollama envió embeddings no válidos."};
constexpr i18n::Text kOllamaCount{
    "Ollama a întors alt număr de embeddings decât textele trimise.",
    "Ollama returned a different number of embeddings than the texts sent.",
    "Ollama ha restituito un numero di embedding diverso dai testi inviati.",
    "Ollama devolvió un número de embeddings distinto de los textos enviados."};
constexpr i18n::Text kOpenAiInvalid{"OpenAI a trimis embeddings nevalide.", "OpenAI sent invalid embeddings.",
                                    "OpenAI ha inviato embedding non validi.", "OpenAI envió embeddings no válidos."};
constexpr i18n::Text kOpenAiCount{
    "OpenAI a întors alt număr de embeddings decât textele trimise.",
    "OpenAI returned a different number of embeddings than the texts sent.",
    "OpenAI ha restituito un numero di embedding diverso dai testi inviati.",
    "OpenAI devolvió un número de embeddings distinto de los textos enviados."};

// Strips one trailing ":latest", so "bge-m3:latest" and "bge-m3" give the same key, while any
// other tag stays part of it. Changing this rule would cut off the documents stored under the old
// keys.
std::string short_name(std::string_view model) {
    if (model.ends_with(kLatest)) model.remove_suffix(kLatest.size());
    return std::string(model);
}

http::Request post_json(std::string url, const json::Ordered& body) {
    http::Request r;
    r.method = http::Method::post;
    r.url = std::move(url);
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body.dump();
    return r;
}

// A JSON array of numbers as floats; none when it is not an array or holds anything else.
std::optional<std::vector<float>> number_array(const json::Value& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<float> out;
    out.reserve(v.size());
    for (const auto& x : v) {
        if (!x.is_number()) return std::nullopt;
        out.push_back(x.get<float>());
    }
    return out;
}

}  // namespace

// ---- Ollama ----------------------------------------------------------------------------------------

std::string OllamaEmbedder::key() const { return "ollama:" + short_name(model_); }
std::string OllamaEmbedder::label() const { return short_name(model_) + " · Ollama"; }

boost::asio::awaitable<Result<Vectors>> OllamaEmbedder::embed(std::vector<std::string> texts, bool document) {
    std::string_view prefix;
    // Names that merely start this way match too, "nomic-embed-text:latest" for one; for other
    // models the view stays empty and the texts go out as they are. Passages and questions get
    // different prefixes, so `document` must fit the use.
    if (model_.starts_with("nomic-embed-text")) prefix = document ? "search_document: " : "search_query: ";
    Vectors out;
    out.reserve(texts.size());
    // 70 texts go out as chunks of 32, 32 and 6; an empty list sends no request and gives an empty
    // result.
    for (std::size_t at = 0; at < texts.size(); at += kOllamaChunk) {
        const std::size_t end = std::min(texts.size(), at + kOllamaChunk);
        json::Ordered input = json::Ordered::array();
        for (std::size_t i = at; i < end; ++i) input.push_back(std::string(prefix) + texts[i]);
        json::Ordered body = json::Ordered::object();
        body["input"] = std::move(input);
        body["model"] = model_;
        body["truncate"] = true;
        auto request = post_json(base_ + "/api/embed", body);
        request.timeout = kOllamaLimit;
        auto answer = co_await providers::http::send_json("Ollama", client_, std::move(request));
        if (!answer) {
            // A network error is replaced by the not-running message for this address; other
            // errors pass through unchanged.
            if (answer.error().code == ErrorCode::network) co_return fail(ollama::not_running(base_));
            co_return fail(answer.error());
        }
        const json::Value* list = answer->is_object() && answer->contains("embeddings") ? &(*answer)["embeddings"]
                                                                                         : nullptr;
        if (!list || !list->is_array()) co_return fail(ErrorCode::provider, kOllamaInvalid.str());
        // Rows are matched to texts by position alone, so one unusable row must fail the call:
        // leaving it out would shift the vectors after it onto the wrong texts.
        Vectors chunk;
        for (const auto& row : *list) {
            auto v = number_array(row);
            if (!v) co_return fail(ErrorCode::provider, kOllamaInvalid.str());
            chunk.push_back(std::move(*v));
        }
        if (chunk.size() != end - at) co_return fail(ErrorCode::provider, kOllamaCount.str());
        for (auto& v : chunk) {
            normalize(v);
            out.push_back(std::move(v));
        }
    }
    co_return out;
}

// ---- OpenAI ----------------------------------------------------------------------------------------

std::string OpenAiEmbedder::key() const { return fmt::format("openai:{}", kOpenAiEmbeddingModel); }
std::string OpenAiEmbedder::label() const { return fmt::format("{} · OpenAI", kOpenAiEmbeddingModel); }

// The `document` flag is ignored: passages and questions are sent in the same form.
boost::asio::awaitable<Result<Vectors>> OpenAiEmbedder::embed(std::vector<std::string> texts, bool) {
    // Trailing slashes are cut so that the path added below does not start with a double one:
    // "v1//" becomes "v1".
    std::string base = base_;
    while (base.ends_with('/')) base.pop_back();
    Vectors out;
    out.reserve(texts.size());
    for (std::size_t at = 0; at < texts.size(); at += kOpenAiChunk) {
        const std::size_t end = std::min(texts.size(), at + kOpenAiChunk);
        json::Ordered body = json::Ordered::object();
        body["input"] = std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(at),
                                                 texts.begin() + static_cast<std::ptrdiff_t>(end));
        body["model"] = kOpenAiEmbeddingModel;
        auto request = post_json(base + "/embeddings", body);
        request.headers.push_back({"Authorization", "Bearer " + api_key_, true});
        auto answer = co_await providers::http::send_json("OpenAI", client_, std::move(request));
        if (!answer) co_return fail(answer.error());
        const json::Value* data = answer->is_object() && answer->contains("data") ? &(*answer)["data"] : nullptr;
        if (!data || !data->is_array()) co_return fail(ErrorCode::provider, kOpenAiInvalid.str());
        std::vector<std::pair<std::uint64_t, std::vector<float>>> rows;
        for (const auto& item : *data) {
            // Items without a usable index or an embedding array are passed over; the rows then
            // fall short of the chunk's size and the count check below fails the call.
            if (!item.is_object()) continue;
            auto index = item.find("index");
            auto embedding = item.find("embedding");
            if (index == item.end() || embedding == item.end() || !embedding->is_array()) continue;
            // A non-negative integer only (nlohmann keeps 3.0 a float and -1 a signed integer).
            if (!index->is_number_unsigned() && !(index->is_number_integer() && index->get<std::int64_t>() >= 0))
                continue;
            std::vector<float> v;
            for (const auto& x : *embedding)
                if (x.is_number()) v.push_back(x.get<float>());
            rows.emplace_back(index->get<std::uint64_t>(), std::move(v));
        }
        // The order comes from the indices, not from the position in the answer: rows 2, 0, 1
        // become 0, 1, 2. Sorting within one chunk is enough, as the chunks themselves are
        // requested and appended in text order.
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        if (rows.size() != end - at) co_return fail(ErrorCode::provider, kOpenAiCount.str());
        for (auto& [index, v] : rows) {
            normalize(v);
            out.push_back(std::move(v));
        }
    }
    co_return out;
}

std::string openai_base() {
    if (auto over = test_bases::lookup("openai")) return *over;
    return std::string(kOpenAiPublicBase);
}

// ---- choice ----------------------------------------------------------------------------------------

std::optional<std::string> embedding_choice(const db::DbPtr& db) {
    if (!db) return std::nullopt;
    auto stored = db->with([](db::Conn& c) { return db::settings::get_raw<std::string>(c, kEmbeddingChoiceKey); });
    // A failed read is logged and then looks the same as no stored choice, so the selection goes
    // on with its defaults.
    if (!stored) {
        engines_log().warn("embeddings: nu am citit alegerea: {}", stored.error().text());
        return std::nullopt;
    }
    return *stored;
}

Result<void> set_embedding_choice(const db::DbPtr& db, const std::optional<std::string>& key) {
    // `db` must not be null here: unlike in the read above, it is used without a check. The key is
    // stored as given, without testing that an embedder has it.
    return db->with([&](db::Conn& c) { return db::settings::set_raw(c, kEmbeddingChoiceKey, key); });
}

boost::asio::awaitable<std::vector<std::shared_ptr<Embedder>>> available_embedders(EmbedderSources sources) {
    // The order of insertion is what `active_embedder` falls back on, so a new source has to be
    // added at its rank. The list may end up empty.
    std::vector<std::shared_ptr<Embedder>> out;
    if (sources.runtime->marker(e5::kModelId) && sources.e5)
        out.push_back(std::make_shared<e5::E5Embedder>(sources.runtime, sources.e5));
    const auto& client = sources.runtime->client();
    if (auto base = co_await ollama::find(sources.local_llm_endpoint, client)) {
        auto listed = co_await ollama::tags(*base, client);
        if (listed) {
            std::vector<ollama::OllamaModel> embedding;
            for (auto& m : *listed)
                if (m.is_embedding()) embedding.push_back(std::move(m));
            // A stable partition moves the bge-m3 models forward and keeps the server's order
            // inside both groups: a, bge-m3, b becomes bge-m3, a, b.
            std::stable_partition(embedding.begin(), embedding.end(),
                                  [](const auto& m) { return m.name.starts_with("bge-m3"); });
            for (auto& m : embedding) out.push_back(std::make_shared<OllamaEmbedder>(*base, m.name, client));
        }
    }
    if (sources.vault) {
        auto key = sources.vault->get(secrets::provider_account("openai"));
        // Three cases add nothing: the vault could not be read, it holds no key, or the key is
        // blank.
        if (key && *key && !secrets::is_blank(**key))
            out.push_back(std::make_shared<OpenAiEmbedder>(openai_base(), std::move(**key), client));
    }
    co_return out;
}

boost::asio::awaitable<std::shared_ptr<Embedder>> active_embedder(EmbedderSources sources) {
    const auto choice = embedding_choice(sources.runtime->db());
    // Returning here spares the Ollama lookup and the vault read when E5 would be picked anyway.
    if (sources.e5 && sources.runtime->marker(e5::kModelId) && (!choice || *choice == e5::kModelId))
        co_return std::make_shared<e5::E5Embedder>(sources.runtime, sources.e5);
    // `sources` is moved away here, so the choice and the marker have to be read before this line.
    auto listed = co_await available_embedders(std::move(sources));
    if (listed.empty()) co_return nullptr;
    if (choice) {
        for (auto& e : listed)
            if (e->key() == *choice) co_return e;
    }
    // Reached without a choice or when the chosen key is not listed. With "ollama:bge-m3" stored,
    // the server down and E5 installed, this returns E5, whose vectors carry another key; the
    // setting is left untouched.
    co_return listed.front();
}

}  // namespace vortell::local_models
