// Fillers: short phrases ("Un moment…", "Verific acum…") the agent says while the caller waits
// for a slow model or a slow tool, or at once when a tool whose preamble is exact starts. The
// phrases are synthesised ahead of time (when the conversation begins and after every change of
// the call's language) by one task that reports each clip over the internal channel, so playing
// one is a copy of ready 16 kHz samples into the playout. A filler never enters the history or
// the stored turns, and at most one is heard per caller turn.
#include <algorithm>

#include "core/i18n.h"
#include "core/log.h"
#include "core/utf8.h"
#include "engine/audio/resampler.h"
#include "engine/common/log_impl.h"
#include "engine/session/session.h"
#include "engine/speech/voice.h"
#include "models/agent_fillers.h"
#include "platform/runtime/runtime.h"

namespace vortell::engine {

namespace asio = boost::asio;
using Kind = FillerGroup::Kind;

namespace {

constexpr i18n::Text kFillerDetail{"Umplutură: {}", "Filler: {}", "Riempitivo: {}", "Relleno: {}"};

// A tool filler may follow this long after a tool began (or the caller stopped, if later).
constexpr std::chrono::milliseconds kToolFillerAfter{600};
// A clip waits for no playing audio: the chain holds every attempt back until it completed.
constexpr std::chrono::hours kHoldWholeClip{1};

struct FillerJob {
    std::vector<std::pair<FillerGroup, std::string>> phrases;
    std::optional<std::string> speech_lang;
    std::string lang;  // the call language the clips are made for
    std::shared_ptr<TtsChain> chain;
    InternalSender internal;
    runtime::Clock* clock = nullptr;
};

// The chunks of one clip in order, at 16 kHz; a new converter whenever the rate changes.
std::vector<std::int16_t> to_16k(const std::vector<providers::AudioPcm16>& chunks) {
    std::vector<std::int16_t> out;
    std::optional<audio::Resampler> resampler;
    for (const auto& c : chunks) {
        if (!resampler || resampler->from_hz() != c.sample_rate) {
            if (resampler) std::ranges::copy(resampler->flush(), std::back_inserter(out));
            resampler.emplace(c.sample_rate, kSampleRateHz);
        }
        resampler->process_into(c.samples, out);
    }
    if (resampler) std::ranges::copy(resampler->flush(), std::back_inserter(out));
    return out;
}

asio::awaitable<void> synthesize_fillers(FillerJob job) {
    for (auto& [group, phrase] : job.phrases) {
        providers::TtsOptions options;
        options.language = job.speech_lang;
        options.sample_rate = kSampleRateHz;
        std::vector<providers::AudioPcm16> chunks;
        VoiceSink sink;
        sink.chunk = [&chunks](const providers::AudioPcm16& c) { chunks.push_back(c); };
        sink.restarted = [&chunks] { chunks.clear(); };
        auto spoken = co_await speak_on_chain(*job.chain, phrase, options, job.clock->now() + kHoldWholeClip,
                                              *job.clock, sink);
        if (!spoken) {
            session_logger().warn("umplutura „{}” nu s-a putut sintetiza: {}", phrase, spoken.error().message);
            continue;
        }
        FillerClip clip{job.lang, phrase, group, to_16k(chunks), *spoken};
        if (!job.internal.send(internal::FillerReady{std::move(clip)})) co_return;
    }
}

}  // namespace

void use_fillers(EngineHooks& hooks) {
    hooks.prepare_fillers = [](Session& s) { s.prepare_fillers(); };
    hooks.maybe_filler = [](Session& s) { s.maybe_filler(); };
}

void Session::prepare_fillers() {
    if (!voice_in_ || !voice_out_ || !chains_.tts) return;
    const auto& conv = agent_.advanced.conversation;
    // A call held in another language than the agent's speaks that language's profile phrases;
    // without a profile it gets no fillers at all.
    const models::LanguageProfile* profile = nullptr;
    if (lang_kit_ && lang_ != lang_kit_->base.code()) {
        profile = lang_kit_->profile(lang_);
        if (!profile) return;
    }
    // Built-in lists are said in the language the phrases are for: the profile's for a profile,
    // the agent's own otherwise.
    const std::uint8_t text_lang = profile ? lang_idx_ : static_cast<std::uint8_t>(agent_.language);
    std::vector<std::pair<FillerGroup, std::string>> phrases;
    auto add = [&](const std::vector<std::string>& list, bool tool_kind) {
        for (auto& p : models::localize_fillers(list, tool_kind, text_lang)) {
            phrases.emplace_back(FillerGroup{tool_kind ? Kind::tool : Kind::reply, {}}, std::move(p));
        }
    };
    if (conv.fillers_for_replies) add(profile ? profile->filler_phrases : conv.filler_phrases, false);
    if (conv.fillers_for_tools) add(profile ? profile->tool_filler_phrases : conv.tool_filler_phrases, true);
    if (!profile) {
        for (const auto& spec : tools_.specs) {
            const auto it = tools_.preambles.find(spec.name);
            if (it == tools_.preambles.end() || it->second.mode != models::PreambleMode::exact) continue;
            for (const auto& p : it->second.phrases) phrases.emplace_back(FillerGroup{Kind::preamble, spec.name}, p);
        }
    }
    if (phrases.empty()) return;
    FillerJob job{std::move(phrases), speech_lang(), lang_, chains_.tts, internal_, &ctx_->clock};
    runtime::spawn(ctx_->executor, synthesize_fillers(std::move(job)), fillers_.task.token());
}

void Session::on_filler_ready(FillerClip clip) {
    // Speech is priced per character (Unicode scalar values), as the reply's sentences are.
    cost_.tts.push_back({clip.stage, utf8::scalar_count(clip.text), clip.samples.size() / 16});
    // Clips of a language the call has left arrive late and are dropped.
    if (clip.lang != lang_) return;
    fillers_.clips.push_back(std::move(clip));
}

void Session::clear_fillers() {
    fillers_.clips.clear();
    fillers_.last.reset();
}

std::optional<std::size_t> Session::pick_filler(const FillerGroup& group) const {
    const auto& clips = fillers_.clips;
    std::optional<std::size_t> first, after_last;
    bool seen_last = false;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if (clips[i].group != group) continue;
        if (!first) first = i;
        if (seen_last && !after_last) after_last = i;
        if (!seen_last && fillers_.last && clips[i].text == *fillers_.last) seen_last = true;
    }
    if (!first) return std::nullopt;
    // The phrases of a group are said in turn; the one just said is never said again at once.
    const std::size_t pick = seen_last && after_last ? *after_last : *first;
    if (fillers_.last && clips[pick].text == *fillers_.last) return std::nullopt;
    return pick;
}

void Session::play_filler(std::size_t index) {
    const FillerClip& clip = fillers_.clips[index];
    fillers_.played = true;
    fillers_.last = clip.text;
    session_logger().info("apel {}: rostește „{}”", call_id_, clip.text);
    playout_.begin(SpeechKind::filler, clip.text);
    playout_.append(clip.samples);
    set_phase(phase_, i18n::format(kFillerDetail, clip.text));
    pace();
}

void Session::maybe_filler() {
    auto& f = fillers_;
    if (!f.since || f.played || f.clips.empty()) return;
    if (barge_at_ || pending_end_ || vad_.speaking() || !playout_.drained()) return;
    if (!response_ || response_->released || response_->fixed) return;
    if (f.tool_since && f.tool_blocked) return;
    const time_point t = now();
    if (dictation_until_ && t < *dictation_until_) return;
    if (response_->wait_for && utt_tags_.contains(*response_->wait_for)) return;

    const auto& conv = agent_.advanced.conversation;
    const time_point spoke = std::max(speech_end_, dictation_until_.value_or(time_point{}));
    const bool tool_case = f.tool_since && f.tool_ok && conv.fillers_for_tools;
    bool due = tool_case && t - std::max(spoke, *f.tool_since) >= kToolFillerAfter;
    if (conv.fillers_for_replies) {
        due = due || t - std::max(spoke, *f.since) >= std::chrono::milliseconds(conv.filler_after_ms);
    }
    if (!due) return;
    const FillerGroup reply{Kind::reply, {}}, tool{Kind::tool, {}};
    auto pick = pick_filler(tool_case ? tool : reply);
    if (!pick) pick = pick_filler(tool_case ? reply : tool);
    if (!pick) return;
    session_logger().info("apel {}: umplutură ({} ms de la finalul replicii clientului)", call_id_,
                  std::chrono::duration_cast<std::chrono::milliseconds>(t - *f.since).count());
    play_filler(*pick);
}

void Session::filler_tool_started(const std::string& name) {
    auto& f = fillers_;
    f.tool_since = now();
    const auto it = tools_.preambles.find(name);
    const std::optional<models::PreambleMode> mode =
        it == tools_.preambles.end() ? std::nullopt : std::optional(it->second.mode);
    const bool searches = name == tools::kSearchDocuments || tools_.http_tools.contains(name) ||
                          tools_.mcp_tools.contains(name);
    f.tool_ok = mode == models::PreambleMode::flexible && searches;
    f.tool_blocked = (!mode || *mode == models::PreambleMode::silent) && name != tools::kPlaceLookup;
    if (mode != models::PreambleMode::exact || f.played || !voice_out_ || barge_at_) return;
    if (dictation_until_ && now() < *dictation_until_) return;
    // The tool's fixed phrase is heard the moment it starts, even when it repeats the last filler.
    const FillerGroup group{Kind::preamble, name};
    auto pick = pick_filler(group);
    if (!pick) {
        const auto first = std::ranges::find(f.clips, group, &FillerClip::group);
        if (first != f.clips.end()) pick = static_cast<std::size_t>(first - f.clips.begin());
    }
    if (pick) play_filler(*pick);
}

}  // namespace vortell::engine
