/*
 * Decides which providers one pipeline stage may fall back on, and turns the errors that cause a
 * move into short texts and log lines. Chain::create calls chain_choices once, which tests the
 * agent's fallback with same_choice and language_ok before it considers the local engine.
 * cause_text and cause_phrase share one cutting routine, so a stored cause and its translations
 * follow the same rules. The functions here keep no state between calls; position and lock belong
 * to the Chain template.
 */
#include "providers/fallback.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include "core/catalog.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "providers/deepgram.h"
#include "providers/log_impl.h"

namespace vortell::providers {
namespace {

constexpr i18n::Text kTimeout{"{} nu a răspuns la timp.", "{} didn't respond in time.",
                              "{} non ha risposto in tempo.", "{} no ha respondido a tiempo."};

// Whether a code point is alphanumeric: alphabetic, or a number of any kind.
bool is_alnum(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    // Catches numbers without the alphabetic property: "7" and "²" pass here, while "-" and "_"
    // fail both tests.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, UChar32 c) {
    char buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
    // U8_APPEND sets the error flag for a surrogate or a value above 0x10FFFF; such a code point
    // adds nothing. Four bytes is the longest UTF-8 form, so the buffer fits any valid one.
    if (!error) out.append(buf, static_cast<std::size_t>(n));
}

std::string_view local_engine(PipelineStage stage) {
    switch (stage) {
        case PipelineStage::stt: return "local_whisper";
        case PipelineStage::llm: return "local_openai";
        case PipelineStage::tts: return "local_piper";
    }
    // Reached only when the stage holds a value outside the three enumerators.
    return "local_openai";
}

}  // namespace

namespace {

std::string short_cause(std::string_view message, ErrorCode code) {
    std::string_view text = util::trim(message);
    // Cuts at the first sentence: "Quota exceeded. Try later." becomes "Quota exceeded". A dot
    // inside "v1.5" is kept because no space follows it.
    if (const auto cut = text.find(". "); cut != std::string_view::npos) text = text.substr(0, cut);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);

    // At most 120 scalar values.
    std::size_t chars = 0;
    std::size_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t pos = 0;
    while (pos < len && chars < 120) {
        UChar32 c;
        // U8_NEXT moves forward even on malformed bytes, so the loop ends, and i stays at the end
        // of a whole sequence so the cut can't split a character.
        U8_NEXT(bytes, pos, len, c);
        ++chars;
        i = static_cast<std::size_t>(pos);
    }
    std::string out(text.substr(0, i));
    // Bytes are left over only when the 120 limit stopped the loop; a text of exactly 120
    // characters gets no ellipsis.
    if (i < text.size()) out += "…";
    // A message of only spaces or full stops ends up empty here, so the code's name stands in.
    if (out.empty()) return std::string(code_name(code));
    return out;
}

}  // namespace

std::string cause_text(const AppError& error) { return short_cause(error.message, error.code); }

i18n::Phrase cause_phrase(const AppError& error) {
    return error.said().changed([&](const std::string& said) { return short_cause(said, error.code); });
}

AppError timeout_error(const StageConfig& config) {
    std::string name = config.provider;
    if (const auto* spec = catalog::get(config.provider)) name = catalog::display_name(*spec);
    return AppError::make(ErrorCode::timeout, i18n::Phrase(kTimeout, name));
}

std::string norm(std::string_view text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t pos = 0;
    while (pos < len) {
        UChar32 c;
        U8_NEXT(bytes, pos, len, c);
        // Malformed bytes come back negative and are dropped like punctuation: "Flux-2 EN" gives
        // "flux2en".
        if (c < 0 || !is_alnum(c)) continue;
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            continue;
        }
        // Full lower-case mapping of the one character (no context, root locale).
        UChar src[2];
        int32_t src_len = 0;
        // The macro checks no bounds; two units are enough because a code point needs at most a
        // surrogate pair.
        U16_APPEND_UNSAFE(src, src_len, c);
        UChar dst[8];
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
        // A mapping can grow: "İ" becomes "i" plus a combining dot, hence the loop below. If the
        // result fails to fit, the one-to-one mapping is used instead.
        if (U_FAILURE(status) || n > 8) {
            append_utf8(out, u_tolower(c));
            continue;
        }
        for (int32_t k = 0; k < n;) {
            UChar32 lc;
            U16_NEXT(dst, k, n, lc);
            append_utf8(out, lc);
        }
    }
    return out;
}

bool same_choice(const StageConfig& a, const StageConfig& b) {
    return a.provider == b.provider && a.model == b.model && a.voice == b.voice;
}

bool language_ok(PipelineStage stage, const StageConfig& config, AgentLanguage language) {
    if (language == AgentLanguage::ro_ro) {
        // A provider the catalogue doesn't know is not refused here.
        if (const auto* spec = catalog::get(config.provider)) {
            if (stage == PipelineStage::stt && spec->stt_without_romanian) return false;
            if (stage == PipelineStage::tts && spec->tts_without_romanian) return false;
        }
    }
    if (stage == PipelineStage::stt && config.provider == "deepgram") {
        return !deepgram_model_problem(config.model, language).has_value();
    }
    return true;
}

std::vector<StageConfig> chain_choices(PipelineStage stage, const StageConfig& primary,
                                       const StageFallbacks& fallbacks, bool fallback_local,
                                       AgentLanguage language) {
    // The primary goes in unchecked, even for language, so the list is never empty; Chain::create
    // relies on that when it reads link 0.
    std::vector<StageConfig> choices{primary};
    // A blank provider counts as no fallback, and a repeat of the primary is skipped so that a
    // failure isn't answered with the same choice.
    if (const auto& fb = fallbacks.of(stage);
        fb && !util::trim(fb->provider).empty() && !same_choice(*fb, primary)) {
        if (language_ok(stage, *fb, language)) {
            choices.push_back(*fb);
        } else {
            logger().warn("rezerva {} ({}) nu are limba agentului; nu se folosește",
                          models::stage_log_name(stage), fb->provider);
        }
    }
    if (fallback_local && primary.kind == models::StageKind::cloud) {
        const std::string_view local = local_engine(stage);
        bool present = false;
        // Compares the provider alone: a fallback already on the local engine, whatever its model,
        // keeps a second local link out. A cloud primary with no fallback and fallback_local set
        // yields two choices.
        for (const auto& c : choices) present = present || c.provider == local;
        if (!present) {
            choices.push_back(
                StageConfig{models::StageKind::local, std::string(local), std::string(), std::nullopt});
        }
    }
    return choices;
}

namespace detail {

// Called while the chain lock is held during fail_over, so it must not call back into the chain.
void log_link_unavailable(PipelineStage stage, std::string_view provider, const AppError& error) {
    logger().warn("rezerva {} ({}) indisponibilă: {}", models::stage_log_name(stage), provider,
                  error.text());
}

void log_started_on_fallback(PipelineStage stage, std::string_view provider,
                             const AppError& primary_error) {
    logger().warn("pasul {} pornește pe rezervă ({}): {}", models::stage_log_name(stage), provider,
                  primary_error.message);
}

void log_switch(const Switch& sw) {
    logger().warn("pasul {} trece pe rezervă: {} → {} ({})", models::stage_log_name(sw.stage),
                  sw.from.provider, sw.to.provider, sw.cause);
}

void unbuilt_active_link() {
    // Chain calls this when its position points at a link without a client. create and fail_over
    // both store the client before moving the position, so getting here means that order was
    // broken.
    logger().critical("veriga activă e construită");
    std::abort();
}

}  // namespace detail

}  // namespace vortell::providers
