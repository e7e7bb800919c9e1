// Turning one caller utterance into text, apart from the session: the live stream's result when
// there is one, otherwise the whole utterance through the speech-to-text chain (optionally
// cleaned first), each attempt bounded while another provider could still answer. The result
// goes back as internal::Transcript or internal::SttFailed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "engine/audio/denoise.h"
#include "engine/common/log_impl.h"
#include "engine/session/session.h"
#include "providers/llm_stream.h"

namespace vortell::engine {

namespace asio = boost::asio;
using SttChain = providers::Chain<providers::SttProvider>;

namespace {

// Holds all that one transcription needs, copied or moved out of the session, so the coroutine
// never refers to the Session itself. `blocking` and `clock` are plain pointers, and what they
// point at has to outlive the job.
struct Job {
    std::vector<std::int16_t> samples;
    std::string call_id;
    providers::SttOptions options;
    std::shared_ptr<SttChain> chain;
    InternalSender sender;
    std::optional<asio::awaitable<Result<providers::Transcript>>> live;
    std::int64_t key = 0;
    bool denoise = false;
    asio::thread_pool* blocking = nullptr;
    runtime::Clock* clock = nullptr;
};

// The bound of one attempt when another provider follows: 4 s plus half the audio, at most 12 s.
std::chrono::milliseconds attempt_limit(std::uint64_t audio_ms) {
    // An utterance of 6000 ms gets 4000 + 3000 = 7 s; from 16 s of audio on, the cap of 12 s
    // decides.
    return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(4000 + audio_ms / 2), std::chrono::seconds(12));
}

struct Served {
    providers::Transcript transcript;
    models::StageConfig by;
};

// Tries the chain's active provider round by round until one answers, the last one fails or the
// chain refuses to move on. The position is read anew each round, because fail_over() is what
// changes it.
asio::awaitable<Result<Served>> transcribe_on_chain(SttChain& chain, providers::AudioPcm16 audio,
                                                    providers::SttOptions options, runtime::Clock& clock) {
    const std::uint64_t audio_ms = audio.duration_ms();
    for (;;) {
        const auto active = chain.position();
        // Settled before the attempt: with a single provider 0 + 1 >= 1 holds, so it runs without
        // a time limit.
        const bool last = active.index + 1 >= chain.size();
        options.model = active.config.model;
        std::optional<runtime::Clock::duration> limit;
        if (!last) limit = attempt_limit(audio_ms);
        // The outer layer is empty when the limit ran out, the inner one carries the provider's
        // own success or error. Audio and options are not moved in, since a further round needs
        // them again.
        auto attempt = co_await providers::within(limit, active.client->transcribe(audio, options), clock);
        // Assumes a timeout; replaced below only when the provider did answer, with an error.
        AppError error = providers::timeout_error(active.config);
        if (attempt) {
            if (*attempt) co_return Served{std::move(**attempt), active.config};
            error = attempt->error();
        }
        if (last) co_return fail(std::move(error));
        if (!chain.fail_over(active.index, error)) co_return fail(std::move(error));
    }
}

// Takes the job by value so that the coroutine frame owns it after transcribe() has returned. Both
// ways out send one message, SttFailed or Transcript.
asio::awaitable<void> run_job(Job job) {
    runtime::Clock& clock = *job.clock;
    const auto t0 = clock.now();
    // Sixteen samples make one millisecond, so 32000 samples are 2000 ms. Counted here because the
    // samples are moved away further down.
    const std::uint64_t audio_ms = job.samples.size() / 16;
    std::string_view mode = "pe replică";
    // Starts as a failure, so that a missing live stream and a failed one both lead into the
    // whole-utterance path.
    Result<Served> result = fail(AppError::make(ErrorCode::internal, "fără transcriere"));
    if (job.live) {
        // Read before the wait: a fail-over that happens meanwhile must not change which stage the
        // live transcript is credited to.
        const auto config = job.chain->position().config;
        auto live = co_await std::move(*job.live);
        if (live) {
            result = Served{std::move(*live), config};
            mode = "în flux";
        } else {
            session_logger().info("apel {}: transcrierea în flux nu a mers ({}), trimit replica întreagă", job.call_id,
                          live.error().message);
        }
    }
    if (!result) {
        std::vector<std::int16_t> samples = std::move(job.samples);
        if (job.denoise && job.blocking) samples = co_await audio::clean_for_stt(*job.blocking, std::move(samples));
        providers::AudioPcm16 audio{std::move(samples), kSampleRateHz};
        result = co_await transcribe_on_chain(*job.chain, std::move(audio), job.options, clock);
    }
    // Covers the wait for the live result, the cleaning and every failed attempt, not just the
    // request that succeeded.
    const auto latency_ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count());
    if (!result) {
        job.sender.send(internal::SttFailed{std::move(result.error()), job.key});
        co_return;
    }
    session_logger().info("apel {}: transcriere la {} ms după sfârșitul replicii ({} ms audio, {})", job.call_id, latency_ms,
                  audio_ms, mode);
    internal::Transcript t;
    t.text = std::move(result->transcript.text);
    t.served_by = std::move(result->by);
    // Without scores, logprob and tokens keep the defaults of internal::Transcript.
    if (result->transcript.scores) {
        t.logprob = result->transcript.scores->mean_logprob;
        t.tokens = result->transcript.scores->tokens;
    }
    // The key comes back unchanged, here as in SttFailed, so the answer can be matched to its
    // utterance.
    t.utt_at_ms = job.key;
    t.audio_ms = audio_ms;
    t.latency_ms = latency_ms;
    job.sender.send(std::move(t));  // a session that has gone drops it
}

}  // namespace

bool InternalSender::send(Internal message) const { return tx_.send(InboxItem{std::move(message)}); }

bool InternalSender::fault(std::string why) const {
    return tx_.send(InboxItem{SessionControl{control::Fault{std::move(why)}}});
}

void Session::use_stt_hints(stt_hints::SttHints hints) {
    stt_prompt_ = std::move(hints.prompt);
    stt_keywords_ = std::move(hints.keywords);
    session_logger().info("apel {}: indicii de recunoaștere: {} caractere de context, {} cuvinte-cheie", call_id_,
                          utf8::scalar_count(stt_prompt_), stt_keywords_.size());
}

void Session::open_live_stt() {
    // With denoising on there is no live stream, because run_job() cleans the utterance as a
    // whole.
    if (!chains_.stt || agent_.advanced.stt_tuning.denoise) return;
    const auto active = chains_.stt->position();
    providers::SttOptions options;
    options.model = active.config.model;
    options.keywords = stt_keywords_;
    options.language = speech_lang();
    options.prompt = stt_prompt_.empty() ? agent_.name : stt_prompt_;
    auto stream = active.client->live(options, kSampleRateHz);
    // The old feed goes even when the provider returned no new stream; live_stt_ is then empty.
    live_stt_.reset();
    if (stream) {
        // A drain that fails ends the call, as its recognition would have.
        auto fault = [tx = internal_](const std::string& why) { (void)tx.fault(why); };
        live_stt_ = std::make_unique<LiveFeed>(std::move(stream), ctx_->executor, ctx_->clock, ctx_->frames.get(), lane_,
                                               std::move(fault), fmt::format("apelul {} (transcriere în flux)", call_id_));
    }
    live_fed_ = 0;
    if (live_stt_) session_logger().info("apel {}: transcriere în flux ({})", call_id_, options.language.value_or("-"));
}

// Returns at once; the transcript or the failure arrives later through the session's inbox.
void Session::transcribe(std::vector<std::int16_t> samples, std::int64_t key,
                         std::optional<asio::awaitable<Result<providers::Transcript>>> live) {
    Job job;
    job.samples = std::move(samples);
    job.call_id = call_id_;
    job.options.keywords = stt_keywords_;
    job.options.language = speech_lang();
    job.options.prompt = stt_prompt_.empty() ? agent_.name : stt_prompt_;
    job.chain = chains_.stt;
    job.sender = internal_;
    job.live = std::move(live);
    job.key = key;
    job.denoise = agent_.advanced.stt_tuning.denoise;
    job.blocking = ctx_->blocking;
    job.clock = &ctx_->clock;
    // Nothing awaits the coroutine, so job.sender is the only way its outcome gets back.
    asio::co_spawn(ctx_->executor, run_job(std::move(job)), asio::detached);
}

}  // namespace vortell::engine
