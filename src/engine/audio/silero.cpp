#include "engine/audio/silero.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include "core/regular_file.h"
#include "engine/audio/file_stamp.h"
#include "engine/audio/library_stamp.h"
#include "engine/audio/resources.h"
#include "platform/runtime/prepared.h"

namespace vortell::engine::audio {

namespace {

// The check of one model file: made by the first caller, awaited by the others.
struct Check {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;   // GUARDED_BY(mu)
    bool broke = false;  // GUARDED_BY(mu): the check itself failed (not remembered)
    std::string error;   // GUARDED_BY(mu): empty on success, else the error text
    FileStamp checked;   // GUARDED_BY(mu): what was read, once done
};

std::mutex checks_mu;
// Model path → its latest check, under way or done.
std::map<std::filesystem::path, std::shared_ptr<Check>>& checks() {  // GUARDED_BY(checks_mu)
    static std::map<std::filesystem::path, std::shared_ptr<Check>> m;
    return m;
}

struct Checked {
    std::string error;  // empty: the shipped model
    FileStamp stamp;    // what was opened (or, when nothing could be, what the path led to)
};

// Opened without waiting (a pipe, a device and the kernel's files are refused before a byte moves)
// and sized before anything is read: a file of another size is not the model, whatever it holds,
// and costs one look (a file of gigabytes on a slow disk, read whole, held the calls waiting for
// it for half a minute). The shipped size is read in blocks and hashed as it comes (a few
// milliseconds).
Checked check_file(const std::filesystem::path& path) {
    auto opened = regular_file::open_read(path);
    if (!opened) {
        const auto& e = opened.error();
        std::string why = e.fault == regular_file::Fault::system ? std::error_code(e.err, std::generic_category()).message()
                                                                 : std::string("nu este un fișier obișnuit");
        return {fmt::format("nu pot citi {}: {}", path.string(), why), stamp_of(path)};
    }
    const int fd = opened->fd();
    Checked out{{}, stamp_of_fd(fd)};
    if (opened->size_bytes() != kSileroModelBytes) {
        out.error = fmt::format("{} are {} octeți, nu {}", path.string(), opened->size_bytes(), kSileroModelBytes);
        return out;
    }
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    std::vector<unsigned char> block(64 * 1024);
    std::uint64_t size = 0;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const std::error_code ec(errno, std::generic_category());
            out.error = fmt::format("nu pot citi {}: {}", path.string(), ec.message());
            return out;
        }
        if (got == 0) break;
        crypto_hash_sha256_update(&hash, block.data(), static_cast<unsigned long long>(got));
        size += static_cast<std::uint64_t>(got);
        // A file that grows while it is read is not the model either, and has no end.
        if (size > kSileroModelBytes) break;
    }
    if (size != kSileroModelBytes) {
        out.error = fmt::format("{} are {} octeți, nu {}", path.string(), size, kSileroModelBytes);
        return out;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    if (hex != kSileroModelSha256) out.error = fmt::format("{} are suma {}, nu cea așteptată", path.string(), hex);
    return out;
}

}  // namespace

std::expected<void, std::string> verify_model(const std::filesystem::path& path) {
    // Looked at before the lock: a stat waits for the disk, which nobody else should wait behind.
    const FileStamp now = stamp_of(path);
    std::shared_ptr<Check> check;
    bool mine = false;
    {
        std::lock_guard lock(checks_mu);
        auto& slot = checks()[path];
        if (slot) {
            // A check done on what is no longer there (the file copied in, repaired, replaced) is
            // not this file's: it is checked anew. One under way is waited for whatever it finds.
            bool stale = false;
            {
                std::lock_guard done_lock(slot->mu);
                stale = slot->done && slot->checked != now;
            }
            if (stale) slot.reset();
        }
        if (!slot) {
            slot = std::make_shared<Check>();
            mine = true;
        }
        check = slot;
    }
    if (mine) {
        // This caller reads and hashes the file, on its own thread and at its own priority; the
        // others wait for what it finds. Should the check itself break (memory), its waiters hear
        // so and the next caller checks afresh: nothing is remembered.
        Checked found;
        try {
            found = check_file(path);
        } catch (...) {
            {
                std::lock_guard lock(checks_mu);
                if (auto it = checks().find(path); it != checks().end() && it->second == check) checks().erase(it);
            }
            {
                std::lock_guard lock(check->mu);
                check->broke = true;
                check->done = true;
            }
            check->cv.notify_all();
            throw;
        }
        {
            std::lock_guard lock(check->mu);
            check->error = std::move(found.error);
            check->checked = found.stamp;
            check->done = true;
        }
        check->cv.notify_all();
    }
    std::unique_lock lock(check->mu);
    check->cv.wait(lock, [&] { return check->done; });
    if (check->broke) return std::unexpected(fmt::format("nu am putut verifica {}", path.string()));
    if (check->error.empty()) return {};
    return std::unexpected(check->error);
}

std::string ort::Api::take(Status* s) const {
    if (s == nullptr) return {};
    std::string message = error_message(s);
    release_status(s);
    return message;
}

namespace {

struct ApiBase {
    const void* (*get_api)(std::uint32_t version);
    const char* (*version)();
};
// The table's places used here all exist from this version on.
constexpr std::uint32_t kApiVersion = 16;

// The names a session's inputs or outputs, through the library's allocator.
std::vector<std::string> io_names(const ort::Api& api, const ort::Session* s, bool inputs, std::string& error) {
    std::vector<std::string> names;
    std::size_t n = 0;
    error = api.take(inputs ? api.input_count(s, &n) : api.output_count(s, &n));
    ort::Allocator* alloc = nullptr;
    if (error.empty()) error = api.take(api.default_allocator(&alloc));
    for (std::size_t i = 0; error.empty() && i < n && i < 8; ++i) {
        char* name = nullptr;
        error = api.take(inputs ? api.input_name(s, i, alloc, &name) : api.output_name(s, i, alloc, &name));
        if (name != nullptr) {
            names.emplace_back(name);
            api.take(api.allocator_free(alloc, name));
        }
    }
    return names;
}

const char* const kInputs[] = {"input", "state", "sr"};
const char* const kOutputs[] = {"output", "stateN"};

}  // namespace

std::expected<std::shared_ptr<const SileroModel>, std::string> SileroModel::open(const SherpaLibrary::Ptr& lib,
                                                                                 const std::filesystem::path& path) {
    if (auto ok = verify_model(path); !ok) return std::unexpected(std::move(ok.error()));
    const std::string file = path.string();
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("sherpa-onnx nu a putut încărca {}: {}", file, why));
    };
    auto get_base = reinterpret_cast<const ApiBase* (*)()>(lib->symbol("OrtGetApiBase"));
    if (get_base == nullptr) return fail("onnxruntime lipsește");
    const ApiBase* base = get_base();
    const void* table = base ? base->get_api(kApiVersion) : nullptr;
    if (table == nullptr) return fail("onnxruntime prea vechi");

    std::shared_ptr<SileroModel> model(new SileroModel());
    model->lib_ = lib;
    model->api_.table = table;
    const ort::Api& api = model->api_;
    // One environment per library: it hands every caller the same one.
    auto env = lib->ort_env(api);
    if (!env) return fail(env.error());

    ort::SessionOptions* options = nullptr;
    std::string error = api.take(api.create_session_options(&options));
    // The calls' own threads run the model: no thread pool of its own.
    if (error.empty()) error = api.take(api.set_intra_op_threads(options, 1));
    if (error.empty()) error = api.take(api.set_inter_op_threads(options, 1));
    if (error.empty()) error = api.take(api.create_session(*env, file.c_str(), options, &model->session_));
    if (options != nullptr) api.release_session_options(options);
    if (error.empty()) error = api.take(api.cpu_memory_info(ort::kArenaAllocator, ort::kMemDefault, &model->memory_));
    if (!error.empty()) return fail(error);

    const auto in = io_names(api, model->session_, true, error);
    if (!error.empty()) return fail(error);
    const auto out = io_names(api, model->session_, false, error);
    if (!error.empty()) return fail(error);
    if (!std::ranges::equal(in, kInputs) || !std::ranges::equal(out, kOutputs))
        return fail(fmt::format("intrări {}, ieșiri {}", fmt::join(in, ","), fmt::join(out, ",")));
    return model;
}

std::expected<std::shared_ptr<const SileroModel>, std::string> SileroModel::shared(const SherpaLibrary::Ptr& lib,
                                                                                   const std::filesystem::path& path) {
    static std::mutex mu;
    static std::map<std::filesystem::path, std::shared_ptr<const SileroModel>> models;  // GUARDED_BY(mu)
    std::lock_guard lock(mu);
    if (auto it = models.find(path); it != models.end()) return it->second;
    auto model = open(lib, path);
    if (model) models.emplace(path, *model);
    return model;
}

SileroModel::~SileroModel() {
    if (session_ != nullptr) api_.release_session(session_);
    if (memory_ != nullptr) api_.release_memory_info(memory_);
}

bool SileroModel::run(const ort::Value* const* inputs, ort::Value** outputs) const {
    ort::Status* s = api_.run(session_, nullptr, kInputs, inputs, 3, kOutputs, 2, outputs);
    if (s == nullptr) return true;
    api_.release_status(s);
    return false;
}

struct Silero::Buffers {
    const ort::Api* api = nullptr;
    std::array<float, SileroModel::kContext + SileroModel::kWindow> window{};
    std::array<float, SileroModel::kState> state{};
    std::array<float, SileroModel::kState> next{};
    std::int64_t rate = 16000;
    float probability = 0.0f;
    std::array<ort::Value*, 3> inputs{};
    std::array<ort::Value*, 2> outputs{};
};

void Silero::ReleaseBuffers::operator()(Buffers* b) const {
    for (ort::Value* v : b->inputs)
        if (v != nullptr) b->api->release_value(v);
    for (ort::Value* v : b->outputs)
        if (v != nullptr) b->api->release_value(v);
    delete b;
}

Silero::Silero(std::shared_ptr<const SileroModel> model, std::unique_ptr<Buffers, ReleaseBuffers> buffers,
               float threshold)
    : model_(std::move(model)), buffers_(std::move(buffers)) {
    judge_.threshold = threshold;
}

float SileroHysteresis::clamp(float threshold) {
    return std::clamp(std::isnan(threshold) ? 0.5f : threshold, 0.05f, 0.95f);
}

bool SileroHysteresis::judge(float p) {
    if (!detected) {
        above = p > threshold ? above + 1 : 0;
        if (above >= 2) {
            detected = true;
            below = 0;
        }
    } else {
        below = p < threshold - 0.15f ? below + 1 : 0;
        if (below >= 2) {
            detected = false;
            above = 0;
        }
    }
    return detected;
}

std::expected<Silero, std::string> Silero::over(std::shared_ptr<const SileroModel> model, float threshold) {
    std::unique_ptr<Buffers, ReleaseBuffers> b(new Buffers());
    const ort::Api& api = model->api();
    b->api = &api;
    const ort::MemoryInfo* mem = model->memory();
    const std::int64_t window_shape[] = {1, static_cast<std::int64_t>(b->window.size())};
    const std::int64_t state_shape[] = {2, 1, 128};
    const std::int64_t prob_shape[] = {1, 1};
    std::string error = api.take(api.tensor_over(mem, b->window.data(), sizeof b->window, window_shape, 2,
                                                 ort::kFloat, &b->inputs[0]));
    if (error.empty())
        error = api.take(api.tensor_over(mem, b->state.data(), sizeof b->state, state_shape, 3, ort::kFloat, &b->inputs[1]));
    if (error.empty())
        error = api.take(api.tensor_over(mem, &b->rate, sizeof b->rate, nullptr, 0, ort::kInt64, &b->inputs[2]));
    if (error.empty())
        error = api.take(
            api.tensor_over(mem, &b->probability, sizeof b->probability, prob_shape, 2, ort::kFloat, &b->outputs[0]));
    if (error.empty())
        error = api.take(api.tensor_over(mem, b->next.data(), sizeof b->next, state_shape, 3, ort::kFloat, &b->outputs[1]));
    if (!error.empty()) return std::unexpected(fmt::format("sherpa-onnx nu a putut pregăti detectorul: {}", error));
    return Silero(std::move(model), std::move(b), SileroHysteresis::clamp(threshold));
}

std::expected<Silero, std::string> Silero::load(const SherpaLibrary::Ptr& lib, const std::filesystem::path& path,
                                                float threshold) {
    auto model = SileroModel::shared(lib, path);
    if (!model) return std::unexpected(std::move(model.error()));
    return over(std::move(*model), threshold);
}

namespace {

using SharedModel = std::shared_ptr<const SileroModel>;

// What a load of the model depended on, as it was when the load began: the model's file, the
// library the process would load (`bundled_sherpa_library`) with the stamp of what its load reads
// (the library and the onnxruntime beside it, a missing one's absence included), and the load of it
// that something else holds (a voice), which a load is given whatever the files are.
struct LoadInputs {
    FileStamp model;
    std::optional<std::filesystem::path> library;
    LibraryStamp library_files;
    std::uint64_t held = 0;  // SherpaLibrary::held_generation
    bool operator==(const LoadInputs&) const = default;
};

LoadInputs inputs_of(const std::filesystem::path& model) {
    LoadInputs in;
    in.model = stamp_of(model);
    in.library = bundled_sherpa_library();
    if (in.library) in.library_files = stamp_library(*in.library);
    in.held = SherpaLibrary::held_generation();
    return in;
}

// A load that did not give a model; its text is the reason, for the log.
struct LoadFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The loads of one model path. A model loaded is kept for the process (`prepared`'s value). A
// failed load is not a value of `prepared`, whose values are never replaced: the making throws,
// so that the next caller makes it anew; but it remembers the failure with the inputs it found,
// and while they are the same the next making gives the same failure again at the cost of a few
// stats and of reading the libraries' headers (a few KiB), on the prepare pool, without reading the
// model or loading the library again. Once the model file, the library or its onnxruntime has
// changed (copied in, repaired, replaced) the load is tried again, and a library that loaded but
// could not make the model is not what it is left with: nothing holds it then, so the library's
// load unloads it and loads the changed files.
struct ModelLoads {
    explicit ModelLoads(std::filesystem::path p) : path(std::move(p)), prepared([this] { return make(); }) {}

    SharedModel make() {
        const LoadInputs inputs = inputs_of(path);
        {
            std::lock_guard lock(mu);
            if (failure && failure->inputs == inputs) throw LoadFailed(failure->error);
            ++attempts;
        }
        // However the attempt ends (a load that throws included), it is no longer under way.
        struct Attempt {
            ModelLoads& loads;
            ~Attempt() {
                std::lock_guard lock(loads.mu);
                --loads.attempts;
            }
        } attempt{*this};
        LoadedSilero loaded = [&]() -> LoadedSilero {
            if (auto ok = verify_model(path); !ok) return std::unexpected(std::move(ok.error()));
            auto lib = SherpaLibrary::shared();
            if (!lib) return std::unexpected(std::move(lib.error()));
            // A model that could not be made holds the library no longer once this returns.
            return SileroModel::shared(*lib, path);
        }();
        std::lock_guard lock(mu);
        if (loaded) {
            failure.reset();
            return *loaded;
        }
        failure = Failure{inputs, loaded.error()};
        throw LoadFailed(loaded.error());
    }

    // The last failure's reason, if the last load failed and no new attempt is under way (one
    // under way may yet succeed: the files have changed since that failure).
    std::optional<std::string> failed() const {
        std::lock_guard lock(mu);
        if (!failure || attempts > 0) return std::nullopt;
        return failure->error;
    }

    struct Failure {
        LoadInputs inputs;
        std::string error;
    };
    const std::filesystem::path path;
    mutable std::mutex mu;
    std::optional<Failure> failure;  // GUARDED_BY(mu)
    int attempts = 0;                // GUARDED_BY(mu): loads past the failure's check, under way
    runtime::Prepared<SharedModel> prepared;
};

// The loads of each model path of the process, made on first use and never removed: paths are
// few (the shipped model's; a test's), and a load may still run when the process ends.
ModelLoads& loads_of(const std::filesystem::path& path) {
    static std::mutex mu;
    static auto* const loads = new std::map<std::filesystem::path, std::unique_ptr<ModelLoads>>();
    std::lock_guard lock(mu);
    auto& slot = (*loads)[path];
    if (!slot) slot = std::make_unique<ModelLoads>(path);
    return *slot;
}

}  // namespace

LoadedSilero shared_silero_model(const std::filesystem::path& path) {
    try {
        return loads_of(path).prepared.get();
    } catch (const LoadFailed& e) {
        return std::unexpected(std::string(e.what()));
    }
}

boost::asio::awaitable<LoadedSilero> wait_silero_model(boost::asio::thread_pool& pool, const std::filesystem::path& path) {
    ModelLoads& loads = loads_of(path);
    auto loaded = co_await loads.prepared.wait(pool);
    if (loaded) co_return **loaded;
    if (loaded.error().code == runtime::Errc::cancelled) co_return std::unexpected(std::string("așteptarea modelului a fost anulată"));
    if (auto why = loads.failed()) co_return std::unexpected(std::move(*why));
    co_return std::unexpected(fmt::format("încărcarea modelului a eșuat: {}", loaded.error().message));
}

std::optional<LoadedSilero> settled_silero_model(const std::filesystem::path& path) {
    ModelLoads& loads = loads_of(path);
    if (const SharedModel* made = loads.prepared.if_made()) return *made;
    if (auto why = loads.failed()) return std::unexpected(std::move(*why));
    return std::nullopt;
}

std::expected<Silero, std::string> Silero::load(const std::filesystem::path& path, float threshold) {
    auto model = shared_silero_model(path);
    if (!model) return std::unexpected(std::move(model.error()));
    return over(std::move(*model), threshold);
}

float Silero::probability() const { return buffers_->probability; }

void Silero::judge() {
    Buffers& b = *buffers_;
    if (!model_->run(b.inputs.data(), b.outputs.data())) return;  // keeps the last decision
    b.state = b.next;
    detected_ = judge_.judge(b.probability);
}

bool Silero::push(std::span<const std::int16_t> frame) {
    Buffers& b = *buffers_;
    constexpr std::size_t ctx = SileroModel::kContext;
    const std::size_t n = std::min(frame.size(), kWindow);
    for (std::size_t i = 0; i < n; ++i) {
        b.window[ctx + filled_++] = static_cast<float>(frame[i]) / 32768.0f;
        if (filled_ == kWindow) {
            judge();
            ++windows_;
            filled_ = 0;
            std::copy(b.window.end() - ctx, b.window.end(), b.window.begin());
        }
    }
    return detected_;
}

SpeechAnswer Silero::push(std::span<const std::int16_t> frame, bool, std::uint64_t) { return SpeechAnswer::now(push(frame)); }

}  // namespace vortell::engine::audio
