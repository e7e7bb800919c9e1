/*
 * Turns raw call data into the values kept with a call: a stage's configuration, a bounded webhook
 * error text, the day-part words of a language and a mean latency. The functions share no state
 * and can be called in any order.
 */
#include "models/call_measurements.h"

#include <fmt/format.h>

#include "core/util.h"

namespace vortell::models {
namespace {

constexpr std::size_t kWebhookBodyMaxChars = 200;

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The byte length of the first `n` characters (code points) of a UTF-8 text; the whole text when
// it holds fewer.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
    std::size_t chars = 0;
    // Stops at the lead byte of character `n`, so the cut does not split a character: for "mañana"
    // and n = 3 the two bytes of ñ count once and the result is 4.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_continuation(s[i])) {
            if (chars == n) return i;
            ++chars;
        }
    }
    return s.size();
}

constexpr std::array<std::string_view, 4> kMomentsRo = {"dimineață", "zi", "seară", "noapte"};
constexpr std::array<std::string_view, 4> kMomentsEn = {"morning", "day", "evening", "night"};
constexpr std::array<std::string_view, 4> kMomentsIt = {"mattina", "giorno", "sera", "notte"};
constexpr std::array<std::string_view, 3> kMomentsEs = {"mañana", "tarde", "noche"};

}  // namespace

const StageConfig& EngineSnapshot::of(PipelineStage stage) const {
    switch (stage) {
        case PipelineStage::stt:
            return stt;
        case PipelineStage::llm:
            return llm;
        case PipelineStage::tts:
            break;
    }
    return tts;
}

std::string webhook_http_error(std::uint16_t status, std::string_view body) {
    const auto trimmed = util::trim(body);
    // Trimming comes first, so that outer blanks do not use up the 200 characters.
    return fmt::format("HTTP {}: {}", status,
                       trimmed.substr(0, prefix_bytes(trimmed, kWebhookBodyMaxChars)));
}

std::span<const std::string_view> clock_moments(std::uint8_t language) {
    switch (language) {
        case 1:
            return kMomentsEn;
        case 2:
            return kMomentsIt;
        case 3:
            return kMomentsEs;
        default:
            return kMomentsRo;
    }
}

std::optional<std::uint32_t> mean_ms(std::span<const std::uint32_t> samples) {
    if (samples.empty()) return std::nullopt;
    std::uint64_t sum = 0;
    for (auto s : samples) sum += s;
    // The mean never exceeds the largest sample, so it fits 32 bits even when the sum does not.
    return static_cast<std::uint32_t>(sum / samples.size());
}

}  // namespace vortell::models
