/*
 * Turns a configuration and a safetensors file into an encoder that can be run.
 * `BertConfig::parse` settles the dimensions first; `Bert::load` then maps the file, reads its
 * JSON header and resolves each tensor to a plain float pointer held in `Impl`. `Bert::forward`
 * follows those pointers layer by layer, with `linear`, `attend`, `layer_norm` and `activate`
 * doing the arithmetic on buffers that `forward` owns. The pointers are valid only as long as
 * `Impl`, which holds the mapping and the widened copies. Failures come back as text in
 * `std::unexpected`.
 */
#include "local_models/engines/bert.h"

#include <cblas.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/parallel.h"

namespace vortell::local_models::e5 {

using nlohmann::json;

// Runs in two stages: the keys are read inside the `try`, so that a missing key or a wrong JSON
// type ends as an error string, and the values are then checked against each other.
std::expected<BertConfig, std::string> BertConfig::parse(std::string_view text) {
    BertConfig c;
    try {
        auto parsed = ::vortell::json::parse(text);
        if (!parsed) return std::unexpected(fmt::format("config.json: {}", parsed.error().message));
        const json& j = *parsed;
        // Takes only positive whole numbers: a negative number, a fraction, a string or 0 is
        // reported as missing. `contains` has to come first, because `[]` on a const object must
        // not be given an absent key. The throw is caught at the end of this function.
        auto need = [&](const char* k) -> std::size_t {
            if (!j.contains(k) || !j[k].is_number_unsigned() || j[k].get<std::size_t>() == 0) {
                throw std::runtime_error(fmt::format("config.json: {} is missing", k));
            }
            return j[k].get<std::size_t>();
        };
        c.hidden = need("hidden_size");
        c.layers = need("num_hidden_layers");
        c.heads = need("num_attention_heads");
        c.intermediate = need("intermediate_size");
        c.max_positions = need("max_position_embeddings");
        c.type_vocab = need("type_vocab_size");
        c.vocab = need("vocab_size");
        if (j.contains("layer_norm_eps")) c.layer_norm_eps = j["layer_norm_eps"].get<float>();
        // An absent `hidden_act` means the erf form of GELU, and an absent `model_type` below is
        // taken as "bert"; a name that is present but not listed is refused.
        const std::string act = j.value("hidden_act", std::string("gelu"));
        if (act == "gelu") c.act = Act::gelu;
        else if (act == "gelu_new" || act == "gelu_pytorch_tanh") c.act = Act::gelu_tanh;
        else if (act == "relu") c.act = Act::relu;
        else return std::unexpected(fmt::format("config.json: unsupported activation {}", act));
        const std::string type = j.value("model_type", std::string("bert"));
        if (type != "bert") return std::unexpected(fmt::format("config.json: not a BERT model ({})", type));
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    }
    // `need` has ruled out 0 heads, so the remainder is defined. Each head gets hidden / heads
    // columns: 384 with 12 heads gives 32, while 384 with 10 would leave 4 columns over and is
    // refused.
    if (c.hidden % c.heads != 0) return std::unexpected("config.json: hidden_size is not a multiple of the heads");
    // These caps also let the widths and the text length be cast to `int` for the cblas calls
    // later on.
    if (c.layers > 64 || c.hidden > 8192 || c.intermediate > 65536 || c.max_positions > 8192) {
        return std::unexpected("config.json: dimensions out of range");
    }
    return c;
}

// ---- the weights ---------------------------------------------------------------------------

struct Bert::Impl {
    // Null while nothing is mapped, which is what the destructor tests before unmapping.
    void* map = nullptr;
    std::size_t map_size = 0;
    // Also receives 32-bit tensors whose place in the file is not aligned for a float.
    std::vector<std::vector<float>> widened;  // tensors stored in 16 bits, as floats
    // Counted as four bytes per element whatever the stored type, so a 16-bit tensor counts double
    // its size in the file.
    std::size_t bytes = 0;

    // Borrowed pointers into the mapping or into `widened`; nothing here is freed on its own. A
    // trailing `b` marks the bias of the weight before it. `ln1` follows the attention, `ln2` the
    // feed-forward part.
    struct Layer {
        const float *q, *qb, *k, *kb, *v, *vb, *o, *ob, *ln1, *ln1b, *i, *ib, *out, *outb, *ln2, *ln2b;
    };
    const float *word = nullptr, *pos = nullptr, *type = nullptr, *ln = nullptr, *lnb = nullptr;
    std::vector<Layer> layers;

    ~Impl() {
        if (map) munmap(map, map_size);
    }
};

// Defined here because `unique_ptr<Impl>` needs the complete `Impl` to destroy it, and the header
// only declares that type.
Bert::~Bert() = default;

std::size_t Bert::weight_bytes() const { return impl_->bytes; }

namespace {

// Rebuilds the bits of a 32-bit float from sign, 5-bit exponent and 10-bit mantissa by moving the
// exponent's bias from 15 to 127. 0x3C00 has exponent 15 and mantissa 0, which becomes exponent
// 127, that is 1.0.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = (h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FF, bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // A subnormal half has no implicit leading 1, but is a normal number as a float. The
            // mantissa is shifted until bit 10 is set, the exponent dropping by one each time:
            // 0x0001 takes ten shifts, 113 - 10 = 103, giving 2^-24.
            exp = 127 - 15 + 1;
            while ((mant & 0x400) == 0) {
                mant <<= 1;
                --exp;
            }
            // The leading 1 is implicit in the result, so it must not spill into the exponent
            // bits.
            mant &= 0x3FF;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        // Infinity when the mantissa is 0, otherwise NaN with its payload kept.
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

}  // namespace

// `b` owns `Impl` from the start, so each early return below also releases the mapping and the
// copies made so far.
std::expected<std::unique_ptr<Bert>, std::string> Bert::load(const BertConfig& c, const std::filesystem::path& path) {
    std::unique_ptr<Bert> b(new Bert());
    b->config_ = c;
    b->impl_ = std::make_unique<Impl>();
    Impl& m = *b->impl_;

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    // The first 8 bytes hold the header's length; with fewer, the copy below would read past the
    // file and `map_size - 8` would wrap around.
    if (::fstat(fd, &st) != 0 || st.st_size < 8) {
        ::close(fd);
        return std::unexpected("model.safetensors is too short");
    }
    m.map_size = static_cast<std::size_t>(st.st_size);
    // The mapping outlives the descriptor, which can therefore be closed straight away, whether or
    // not mapping worked.
    m.map = ::mmap(nullptr, m.map_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (m.map == MAP_FAILED) {
        // `MAP_FAILED` is not null, so without this reset the destructor would try to unmap it.
        m.map = nullptr;
        return std::unexpected("model.safetensors can't be mapped");
    }
    const auto* base = static_cast<const unsigned char*>(m.map);
    std::uint64_t header_len = 0;
    std::memcpy(&header_len, base, 8);
    // Compared by subtraction, since `8 + header_len` could overflow for a huge stored value. A
    // 1000-byte file allows at most 992; a header of 100 puts the data at 108 and leaves 892 bytes
    // of it.
    if (header_len > m.map_size - 8 || header_len > (100u << 20)) return std::unexpected("model.safetensors: damaged header");
    const std::size_t data_start = 8 + static_cast<std::size_t>(header_len);
    const std::size_t data_size = m.map_size - data_start;

    // One tensor as the header describes it; `begin` and `end` are byte offsets from `data_start`,
    // not from the start of the file.
    struct Entry {
        std::string dtype;
        std::vector<std::size_t> shape;
        std::size_t begin = 0, end = 0;
    };
    std::map<std::string, Entry> entries;
    try {
        auto parsed = ::vortell::json::parse(std::string_view(reinterpret_cast<const char*>(base + 8), header_len));
        if (!parsed) return std::unexpected(fmt::format("model.safetensors: {}", parsed.error().message));
        const json& h = *parsed;
        for (auto it = h.begin(); it != h.end(); ++it) {
            // Free-form notes of the format, without the dtype, shape and offsets that the lines
            // below require.
            if (it.key() == "__metadata__") continue;
            Entry e;
            e.dtype = it.value().at("dtype").get<std::string>();
            e.shape = it.value().at("shape").get<std::vector<std::size_t>>();
            const auto off = it.value().at("data_offsets").get<std::vector<std::size_t>>();
            // With begin <= end and end <= data_size, both ends lie within the data, and the later
            // `end - begin` can't wrap.
            if (off.size() != 2 || off[0] > off[1] || off[1] > data_size) {
                return std::unexpected(fmt::format("model.safetensors: {} lies outside the file", it.key()));
            }
            e.begin = off[0];
            e.end = off[1];
            entries.emplace(it.key(), std::move(e));
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("model.safetensors: {}", e.what()));
    }

    // BERT checkpoints name their tensors with or without a "bert." in front; old ones call the
    // layer norm's parameters gamma and beta.
    auto find = [&](const std::string& name) -> const Entry* {
        for (const std::string& n : {name, "bert." + name}) {
            if (auto it = entries.find(n); it != entries.end()) return &it->second;
        }
        return nullptr;
    };
    // Finds a tensor, checks its shape, type and byte count, and returns floats that live as long
    // as `Impl`: in place where possible, otherwise from a copy in `widened`.
    auto tensor = [&](const std::string& name, std::vector<std::size_t> shape) -> std::expected<const float*, std::string> {
        const Entry* e = find(name);
        if (e == nullptr && name.ends_with(".weight") && name.find("LayerNorm") != std::string::npos) {
            // Cutting 6 characters removes "weight" but keeps the dot, so
            // "embeddings.LayerNorm.weight" is looked up as "embeddings.LayerNorm.gamma". The 4
            // cut below do the same for "bias".
            e = find(name.substr(0, name.size() - 6) + "gamma");
        }
        if (e == nullptr && name.ends_with(".bias") && name.find("LayerNorm") != std::string::npos) {
            e = find(name.substr(0, name.size() - 4) + "beta");
        }
        if (e == nullptr) return std::unexpected(fmt::format("model.safetensors: {} is missing", name));
        if (e->shape != shape) return std::unexpected(fmt::format("model.safetensors: {} has another shape", name));
        std::size_t n = 1;
        for (auto d : shape) n *= d;
        const unsigned char* p = base + data_start + e->begin;
        const std::size_t width = e->dtype == "F32" ? 4 : (e->dtype == "F16" || e->dtype == "BF16") ? 2 : 0;
        if (width == 0) return std::unexpected(fmt::format("model.safetensors: {} has type {}", name, e->dtype));
        // The stored span has to agree with the shape: 384 × 384 in F16 is 147456 elements and
        // must take 294912 bytes.
        if (e->end - e->begin != n * width) return std::unexpected(fmt::format("model.safetensors: {} has another size", name));
        m.bytes += n * 4;
        // The mapping starts on a page boundary, so alignment depends on the header's length and
        // the tensor's offset. A header of 101 bytes puts the data at 109, and a tensor at offset
        // 0 there must be copied, not used in place.
        if (width == 4 && reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0) return reinterpret_cast<const float*>(p);
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (width == 4) {
                std::memcpy(&out[i], p + 4 * i, 4);
            } else {
                std::uint16_t h;
                std::memcpy(&h, p + 2 * i, 2);
                if (e->dtype == "F16") {
                    out[i] = half_to_float(h);
                } else {
                    // BF16 is the upper half of a 32-bit float, so shifting is the whole
                    // conversion: 0x3F80 becomes 0x3F800000, which is 1.0.
                    const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
                    std::memcpy(&out[i], &bits, 4);
                }
            }
        }
        // Moving a vector keeps its heap buffer, so pointers returned earlier stay valid when
        // `widened` itself grows.
        m.widened.push_back(std::move(out));
        return m.widened.back().data();
    };

    const std::size_t H = c.hidden, I = c.intermediate;
// A macro because its `return` must leave `load` itself; the dimensions are variadic so that a
// shape of one or two sizes fits.
#define BERT_T(dst, name, ...)                   \
    do {                                         \
        auto t_ = tensor(name, {__VA_ARGS__});   \
        if (!t_) return std::unexpected(t_.error()); \
        dst = *t_;                               \
    } while (0)
    BERT_T(m.word, "embeddings.word_embeddings.weight", c.vocab, H);
    BERT_T(m.pos, "embeddings.position_embeddings.weight", c.max_positions, H);
    BERT_T(m.type, "embeddings.token_type_embeddings.weight", c.type_vocab, H);
    BERT_T(m.ln, "embeddings.LayerNorm.weight", H);
    BERT_T(m.lnb, "embeddings.LayerNorm.bias", H);
    for (std::size_t l = 0; l < c.layers; ++l) {
        const std::string p = fmt::format("encoder.layer.{}.", l);
        Impl::Layer L{};
        BERT_T(L.q, p + "attention.self.query.weight", H, H);
        BERT_T(L.qb, p + "attention.self.query.bias", H);
        BERT_T(L.k, p + "attention.self.key.weight", H, H);
        BERT_T(L.kb, p + "attention.self.key.bias", H);
        BERT_T(L.v, p + "attention.self.value.weight", H, H);
        BERT_T(L.vb, p + "attention.self.value.bias", H);
        BERT_T(L.o, p + "attention.output.dense.weight", H, H);
        BERT_T(L.ob, p + "attention.output.dense.bias", H);
        BERT_T(L.ln1, p + "attention.output.LayerNorm.weight", H);
        BERT_T(L.ln1b, p + "attention.output.LayerNorm.bias", H);
        BERT_T(L.i, p + "intermediate.dense.weight", I, H);
        BERT_T(L.ib, p + "intermediate.dense.bias", I);
        BERT_T(L.out, p + "output.dense.weight", H, I);
        BERT_T(L.outb, p + "output.dense.bias", H);
        BERT_T(L.ln2, p + "output.LayerNorm.weight", H);
        BERT_T(L.ln2b, p + "output.LayerNorm.bias", H);
        m.layers.push_back(L);
    }
#undef BERT_T
    return b;
}

// ---- the forward pass ----------------------------------------------------------------------

namespace {

// The forward pass's work is split between up to this many threads.
constexpr std::size_t kThreads = 8;

// Every matrix product runs on the thread that asks for it, and the forward pass splits its work
// (rows of the linear layers, attention heads, the activation) between threads of its own. Left
// to itself the library woke its threads for each of the many small products per head, which
// then spent most of their time waiting on each other, while the work between the products ran
// on one thread. This model is the library's only user.
void one_thread_per_product() {
    // `forward` may start on several threads at once; `call_once` makes the others wait until the
    // setting is in place before their first product.
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

// y[rows × out] = x[rows × in] · Wᵀ + b, with W stored out × in (as PyTorch's linear layers).
// The rows are split between our threads, each product running on its caller's thread alone.
void linear(const float* x, std::size_t rows, std::size_t in, const float* w, const float* b, std::size_t out, float* y) {
    util::parallel_for(rows, kThreads, [&](std::size_t from, std::size_t to) {
        // The bias goes into `y` first and the product is added to it, through the 1.0 given as
        // beta. `y` must therefore not overlap `x`.
        for (std::size_t r = from; r < to; ++r) std::memcpy(y + r * out, b, out * sizeof(float));
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(to - from), static_cast<int>(out),
                    static_cast<int>(in), 1.0f, x + from * in, static_cast<int>(in), w, static_cast<int>(in), 1.0f,
                    y + from * out, static_cast<int>(out));
    });
}

// Normalizes each row in place to mean 0 and variance 1, then scales by `g` and shifts by `b`. A
// row of 1 and 3 has mean 2 and variance 1 and becomes about -1 and 1 before scaling. Sums are
// kept in double to limit rounding.
void layer_norm(float* x, std::size_t rows, std::size_t n, const float* g, const float* b, float eps) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* v = x + r * n;
        double mean = 0.0;
        for (std::size_t i = 0; i < n; ++i) mean += v[i];
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (std::size_t i = 0; i < n; ++i) var += (v[i] - mean) * (v[i] - mean);
        var /= static_cast<double>(n);
        // `eps` keeps the root above zero: a row of equal values has variance 0 and simply comes
        // out as `b`.
        const double inv = 1.0 / std::sqrt(var + eps);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((v[i] - mean) * inv) * g[i] + b[i];
    }
}

void activate(float* x, std::size_t n, BertConfig::Act act) {
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        switch (act) {
            case BertConfig::Act::gelu: x[i] = 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); break;
            case BertConfig::Act::gelu_tanh:
                x[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
                break;
            case BertConfig::Act::relu: x[i] = v > 0.0f ? v : 0.0f; break;
        }
    }
}

// One head of one text: ctx = softmax(scale · q kᵀ, masked) · v, over rows of stride `H`.
void attend(const float* q, const float* k, const float* v, const std::uint32_t* mask, std::size_t length,
            std::size_t dh, std::size_t H, float scale, float* scores, float* ctx) {
    const int n = static_cast<int>(length), d = static_cast<int>(dh), stride = static_cast<int>(H);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, d, scale, q, stride, k, stride, 0.0f, scores, n);
    for (std::size_t i = 0; i < length; ++i) {
        float* row = scores + i * length;
        float mx = -INFINITY;
        for (std::size_t j = 0; j < length; ++j) {
            // The mask hides a position as something to attend to, by column. The masked
            // position's own row is still computed, so `forward` returns hidden states for padding
            // too.
            if (mask[j] == 0) row[j] = -INFINITY;
            mx = std::max(mx, row[j]);
        }
        double sum = 0.0;
        for (std::size_t j = 0; j < length; ++j) {
            // Subtracting the row's maximum makes the largest term exp(0) = 1, so nothing
            // overflows, and the ratios stay the same: scores 2 and 1 give 1 and 0.368, then 0.731
            // and 0.269. Testing for -INFINITY first avoids -inf minus -inf, a NaN, when the whole
            // row is masked.
            row[j] = row[j] == -INFINITY ? 0.0f : std::exp(row[j] - mx);
            sum += row[j];
        }
        // A fully masked row sums to 0 and keeps weights of 0, so its context is zero instead of a
        // division by zero.
        const float inv = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
        for (std::size_t j = 0; j < length; ++j) row[j] *= inv;
    }
    // Writes only this head's `dh` columns in each row of `ctx`, and beta 0 discards what the
    // previous layer left there.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, d, n, 1.0f, scores, n, v, stride, 0.0f, ctx, stride);
}

}  // namespace

std::expected<std::vector<float>, std::string> Bert::forward(const std::vector<std::uint32_t>& ids,
                                                             const std::vector<std::uint32_t>& mask, std::size_t batch,
                                                             std::size_t length) const {
    one_thread_per_product();
    const BertConfig& c = config_;
    const Impl& m = *impl_;
    const std::size_t H = c.hidden, I = c.intermediate, nh = c.heads, dh = H / nh, rows = batch * length;
    // The loops below index both arrays by `rows` without further checks.
    if (ids.size() != rows || mask.size() != rows) return std::unexpected("input shapes differ");
    if (length > c.max_positions) return std::unexpected("the text is longer than the model's positions");
    for (auto id : ids) {
        // An id selects a row of the word table, so one at or above `vocab` would read beyond it.
        if (id >= c.vocab) return std::unexpected(fmt::format("token {} is outside the vocabulary", id));
    }
    std::vector<float> x(rows * H);
    for (std::size_t r = 0; r < rows; ++r) {
        // Positions restart with each text: with length 3, row 4 is position 1 of the second text.
        // `m.type[i]` reads the table's first row, hence type 0 throughout.
        const std::size_t p = r % length;
        const float* w = m.word + static_cast<std::size_t>(ids[r]) * H;
        for (std::size_t i = 0; i < H; ++i) x[r * H + i] = w[i] + m.pos[p * H + i] + m.type[i];
    }
    layer_norm(x.data(), rows, H, m.ln, m.lnb, c.layer_norm_eps);

    // Allocated once and overwritten by each layer.
    std::vector<float> q(rows * H), k(rows * H), v(rows * H), ctx(rows * H), tmp(rows * H), inter(rows * I);
    // Keeps the size of the dot products from growing with the head's width; 64 columns give
    // 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    for (const auto& L : m.layers) {
        linear(x.data(), rows, H, L.q, L.qb, H, q.data());
        linear(x.data(), rows, H, L.k, L.kb, H, k.data());
        linear(x.data(), rows, H, L.v, L.vb, H, v.data());
        // Every (text, head) pair on its own; each thread keeps one score matrix.
        util::parallel_for(batch * nh, kThreads, [&](std::size_t from, std::size_t to) {
            std::vector<float> scores(length * length);
            for (std::size_t t = from; t < to; ++t) {
                // Text t / nh, head t % nh. With 12 heads of 32 columns (H = 384) and length 10, t
                // = 13 is text 1, head 1: r0 = 10 and off = 3840 + 32 = 3872. Pairs write separate
                // columns or rows of `ctx`, so the threads need no lock.
                const std::size_t r0 = (t / nh) * length, off = r0 * H + (t % nh) * dh;
                attend(q.data() + off, k.data() + off, v.data() + off, mask.data() + r0, length, dh, H, scale,
                       scores.data(), ctx.data() + off);
            }
        });
        linear(ctx.data(), rows, H, L.o, L.ob, H, tmp.data());
        // Adds the layer's input back before normalizing. `x` must still hold that input here,
        // which is why the attention output went to `tmp`.
        for (std::size_t i = 0; i < rows * H; ++i) tmp[i] += x[i];
        layer_norm(tmp.data(), rows, H, L.ln1, L.ln1b, c.layer_norm_eps);
        linear(tmp.data(), rows, H, L.i, L.ib, I, inter.data());
        util::parallel_for(rows, kThreads, [&](std::size_t from, std::size_t to) { activate(inter.data() + from * I, (to - from) * I, c.act); });
        // `x` can be overwritten now: the second residual, added next, comes from `tmp`. The
        // result is the next layer's input.
        linear(inter.data(), rows, I, L.out, L.outb, H, x.data());
        for (std::size_t i = 0; i < rows * H; ++i) x[i] += tmp[i];
        layer_norm(x.data(), rows, H, L.ln2, L.ln2b, c.layer_norm_eps);
    }
    return x;
}

}  // namespace vortell::local_models::e5
