/*
 * Turns texts into unit-length vectors with a BERT encoder read from a model folder. The embedder
 * finds the folder and hands the work to the blocking pool, where the engine returns its cached
 * model or loads one under its mutex, and the model then encodes the texts batch by batch without
 * that mutex. Callers hold the model through a shared pointer, so unloading or replacing the
 * cached one does not pull it from under a running call. The scaling to unit length sits in the
 * outer namespace and also serves the Ollama and OpenAI embedders.
 */
#include "local_models/engines/e5.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/i18n.h"
#include "local_models/engines/log_impl.h"
#include "platform/runtime/blocking.h"

namespace vortell::local_models::e5 {

namespace {

constexpr i18n::Text kFailed{"Modelul local de embeddings a eșuat: {}", "The local embeddings model failed: {}",
                             "Il modello locale di embedding non è riuscito: {}",
                             "El modelo local de embeddings falló: {}"};

Result<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(AppError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

AppError e5_err(std::string_view detail) { return AppError::make(ErrorCode::provider, i18n::Phrase(kFailed, detail)); }

}  // namespace vortell::local_models::e5

namespace vortell::local_models {

void normalize(std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    // A vector of zeros has no direction to keep, and scaling it by 1/0 would fill it with NaN.
    // Otherwise {3, 4} sums to 25, is scaled by 0.2 and becomes {0.6, 0.8}.
    if (sum <= 0.0) return;
    const double inv = 1.0 / std::sqrt(sum);
    for (float& x : v) x = static_cast<float>(x * inv);
}

}  // namespace vortell::local_models

namespace vortell::local_models::e5 {

Result<Vectors> E5Model::embed(const std::vector<std::string>& texts, bool document) const {
    const std::string prefix = document ? "passage: " : "query: ";
    const std::size_t H = bert_->config().hidden;
    const std::size_t max_tokens = std::min(kMaxTokens, bert_->config().max_positions);
    Vectors out;
    out.reserve(texts.size());
    for (std::size_t at = 0; at < texts.size(); at += kBatch) {
        std::vector<std::string> batch;
        for (std::size_t i = at; i < std::min(texts.size(), at + kBatch); ++i) batch.push_back(prefix + texts[i]);
        std::size_t length = 0;
        const Encoding e = tokenizer_.encode_batch(batch, max_tokens, pad_id_, length);
        auto hidden = bert_->forward(e.ids, e.mask, batch.size(), length);
        if (!hidden) return fail(e5_err(hidden.error()));
        for (std::size_t r = 0; r < batch.size(); ++r) {
            std::vector<float> v(H, 0.0f);
            double count = 0.0;
            for (std::size_t t = 0; t < length; ++t) {
                if (e.mask[r * length + t] == 0) continue;
                // The encoder's output is one flat array: with length 4 and H 3, token 2 of row 1
                // is token 6 overall and starts at float 18.
                const float* h = hidden->data() + (r * length + t) * H;
                for (std::size_t i = 0; i < H; ++i) v[i] += h[i];
                count += 1.0;
            }
            if (count > 0.0) {
                for (float& x : v) x = static_cast<float>(x / count);
            }
            normalize(v);
            out.push_back(std::move(v));
        }
    }
    return out;
}

Result<std::shared_ptr<E5Model>> E5Engine::get(const fs::path& dir) {
    std::lock_guard lk(mu_);
    if (model_ && model_->dir() == dir) return model_;
    const auto start = std::chrono::steady_clock::now();
    auto config_text = VT_TRY(read_text(dir / "config.json"));
    auto config = BertConfig::parse(config_text);
    if (!config) return fail(e5_err(config.error()));
    auto tokenizer_text = VT_TRY(read_text(dir / "tokenizer.json"));
    auto tokenizer = Tokenizer::parse(tokenizer_text);
    if (!tokenizer) return fail(e5_err(tokenizer.error()));
    const std::uint32_t pad = tokenizer->token_id("<pad>").value_or(1);
    auto bert = Bert::load(*config, dir / "model.safetensors");
    if (!bert) return fail(e5_err(bert.error()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    engines_log().info("e5: {} încărcat în {} ms", dir.string(), ms.count());
    // The cache is replaced last, so a failed load above leaves the earlier model in place; until
    // this line both may be in memory.
    model_ = std::make_shared<E5Model>(dir, std::move(*tokenizer), pad, std::move(*bert));
    return model_;
}

void E5Engine::unload() {
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the model is freed with the mutex already released.
    std::shared_ptr<E5Model> dropped;
    std::lock_guard lk(mu_);
    dropped.swap(model_);
}

std::optional<fs::path> E5Engine::loaded_dir() const {
    std::lock_guard lk(mu_);
    if (!model_) return std::nullopt;
    return model_->dir();
}

boost::asio::awaitable<Result<Vectors>> E5Embedder::embed(std::vector<std::string> texts, bool document) {
    auto dir = runtime_->model_dir(kModelId);
    if (!dir) co_return fail(dir.error());
    // The task owns the texts, the folder and a share of the engine, so on the pool it touches
    // neither this object nor the coroutine's frame.
    auto work = [engine = engine_, d = *dir, texts = std::move(texts), document]() -> Result<Vectors> {
        auto model = VT_TRY(engine->get(d));
        return model->embed(texts, document);
    };
    auto done = co_await runtime::spawn_blocking(runtime_->blocking(), std::move(work));
    // Two results are nested: the outer one tells whether the task itself finished, the inner one
    // carries the engine's or the model's own error through unchanged.
    if (!done) co_return fail(ErrorCode::internal, fmt::format("embeddings: {}", done.error().message));
    co_return std::move(*done);
}

}  // namespace vortell::local_models::e5
