#include "engine/audio/silero.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace vortell::engine::audio {

namespace {

std::mutex checked_mu;
// Model path → empty on success, else the error text.
std::map<std::filesystem::path, std::string>& checked() {  // GUARDED_BY(checked_mu)
    static std::map<std::filesystem::path, std::string> m;
    return m;
}

std::string check_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> data;
    if (in) data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        const std::error_code ec(errno, std::generic_category());
        return fmt::format("nu pot citi {}: {}", path.string(), ec.message());
    }
    if (data.size() != kSileroModelBytes)
        return fmt::format("{} are {} octeți, nu {}", path.string(), data.size(), kSileroModelBytes);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    if (hex != kSileroModelSha256) return fmt::format("{} are suma {}, nu cea așteptată", path.string(), hex);
    return {};
}

}  // namespace

std::expected<void, std::string> verify_model(const std::filesystem::path& path) {
    {
        std::lock_guard lock(checked_mu);
        if (auto it = checked().find(path); it != checked().end()) {
            if (it->second.empty()) return {};
            return std::unexpected(it->second);
        }
    }
    std::string error = check_file(path);
    {
        std::lock_guard lock(checked_mu);
        checked().emplace(path, error);
    }
    if (error.empty()) return {};
    return std::unexpected(std::move(error));
}

std::expected<Silero, std::string> Silero::load(const SherpaLibrary& lib, const std::filesystem::path& path,
                                                float threshold) {
    if (auto ok = verify_model(path); !ok) return std::unexpected(std::move(ok.error()));
    const std::string model = path.string();
    sherpa::VadModelConfig config{};
    config.silero_vad.model = model.c_str();
    config.silero_vad.threshold = std::clamp(std::isnan(threshold) ? 0.5f : threshold, 0.05f, 0.95f);
    config.silero_vad.min_silence_duration = 0.001f;
    config.silero_vad.min_speech_duration = 0.001f;
    config.silero_vad.window_size = static_cast<std::int32_t>(kWindow);
    config.silero_vad.max_speech_duration = 10.0f;
    config.sample_rate = 16000;
    config.num_threads = 1;
    config.provider = "cpu";
    config.debug = 0;
    // Building a detector parses and optimises the whole model: a good part of a core for a
    // moment. Calls arriving together build theirs one after another, so the other cores keep
    // serving the calls already up (their 20 ms send clocks) instead of all loading at once.
    static std::mutex building;
    sherpa::VoiceActivityDetector* detector = nullptr;
    {
        std::lock_guard lock(building);
        detector = lib.vad().create(&config, 30.0f);
    }
    if (detector == nullptr) return std::unexpected(fmt::format("sherpa-onnx nu a putut încărca {}", model));
    return Silero(&lib.vad(), detector);
}

std::expected<Silero, std::string> Silero::load(const std::filesystem::path& path, float threshold) {
    auto lib = SherpaLibrary::shared();
    if (!lib) return std::unexpected(std::move(lib.error()));
    return load(**lib, path, threshold);
}

Silero::Silero(Silero&& other) noexcept
    : api_(other.api_),
      detector_(std::exchange(other.detector_, nullptr)),
      carry_(other.carry_),
      windows_(other.windows_),
      detected_(other.detected_) {}

Silero& Silero::operator=(Silero&& other) noexcept {
    if (this != &other) {
        if (detector_) api_->destroy(detector_);
        api_ = other.api_;
        detector_ = std::exchange(other.detector_, nullptr);
        carry_ = other.carry_;
        windows_ = other.windows_;
        detected_ = other.detected_;
    }
    return *this;
}

Silero::~Silero() {
    if (detector_) api_->destroy(detector_);
}

bool Silero::push(std::span<const std::int16_t> frame) {
    const std::size_t n = std::min(frame.size(), kWindow);
    for (std::size_t i = 0; i < n; ++i) buffer_[i] = static_cast<float>(frame[i]) / 32768.0f;
    api_->accept_waveform(detector_, buffer_.data(), static_cast<std::int32_t>(n));
    // The detector queues finished speech segments; only its running decision is used.
    if (!api_->empty(detector_)) api_->clear(detector_);
    windows_ += (carry_ + n) / kWindow;
    carry_ = (carry_ + n) % kWindow;
    detected_ = api_->detected(detector_) != 0;
    return detected_;
}

}  // namespace vortell::engine::audio
