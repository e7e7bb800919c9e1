/*
 * Turns queued sentences into speech in a background task. `spawn` creates one channel for
 * sentences and one for the outcome and starts `speaker_task`; `say` feeds the first, `finish`
 * closes it and waits on the second. The task takes one sentence at a time, and `speak_sentence`
 * runs it through the voice chain, converting and sending pieces as they arrive. `TaskState`
 * carries timing and sample totals from sentence to sentence.
 */
#include "engine/speech/speaker.h"

#include <chrono>

#include "core/i18n.h"
#include "core/utf8.h"
#include "engine/audio/resampler.h"
#include "engine/context.h"
#include "engine/speech/playout.h"
#include "engine/speech/splitter.h"
#include "engine/common/text_chars.h"
#include "engine/speech/voice.h"
#include "platform/runtime/runtime.h"

namespace vortell::engine {

namespace asio = boost::asio;

namespace {

constexpr i18n::Text kStoppedUnexpectedly{
    "Sinteza vocală s-a oprit neașteptat: {}",
    "Speech synthesis stopped unexpectedly: {}",
    "La sintesi vocale si è interrotta inaspettatamente: {}",
    "La síntesis de voz se ha detenido inesperadamente: {}",
};

struct TaskState {
    RespArgs args;  // only `id`, `internal` and `ctx` are used
    std::shared_ptr<TtsChain> chain;
    std::optional<std::string> language;
    std::optional<FirstAudio> first_audio;
    std::optional<runtime::Clock::time_point> audio_start;
    std::uint64_t total_samples = 0;
};

// Truncates to whole milliseconds; `from` must not be later than `to`, as a negative count would
// wrap around.
std::uint32_t ms_between(runtime::Clock::time_point from, runtime::Clock::time_point to) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// One sentence through the chain (`speak_on_chain`): a voice that fails hands the sentence to the
// next one, and while the response's earlier audio is still playing the attempt's audio is held
// back, so a voice breaking down mid-sentence is normally not heard. The stage that spoke it, or
// the last voice's error.
asio::awaitable<Result<models::StageConfig>> speak_sentence(TaskState& st, const std::string& sentence,
                                                            std::uint64_t& sentence_samples) {
    runtime::Clock& clock = st.args.ctx->clock;
    const auto sentence_start = clock.now();
    std::optional<runtime::Clock::time_point> busy_until;
    if (st.audio_start) {
        // Assumes gapless playback since the first piece: 48,000 samples sent give 3,000,000 µs,
        // so busy until 3 s after `audio_start`.
        busy_until = *st.audio_start + std::chrono::microseconds(st.total_samples * 1'000'000 / kSampleRateHz);
    }
    providers::TtsOptions options;
    options.language = st.language;
    options.sample_rate = kSampleRateHz;
    std::optional<audio::Resampler> resampler;  // fresh for every sentence and rate
    std::vector<std::int16_t> piece;
    VoiceSink sink;
    sink.chunk = [&](const providers::AudioPcm16& chunk) {
        if (!resampler || resampler->from_hz() != chunk.sample_rate) resampler.emplace(chunk.sample_rate, kSampleRateHz);
        piece.clear();
        resampler->process_into(chunk.samples, piece);
        // A chunk may convert to nothing; leaving before the clock is read ties the first-audio
        // record to audio really sent.
        if (piece.empty()) return;
        const auto now = clock.now();
        // Set once per response and timed from the start of the sentence that gave the first
        // audio; the flag is true when the chain stood past its first voice.
        if (!st.first_audio) st.first_audio = FirstAudio{ms_between(sentence_start, now), st.chain->position().index > 0};
        if (!st.audio_start) st.audio_start = now;
        // Pieces of an attempt that is abandoned later stay counted, since they were sent too.
        sentence_samples += piece.size();
        st.total_samples += piece.size();
        st.args.send(resp::Audio{piece});
    };
    // The next voice speaks the whole sentence again with a converter of its own.
    sink.restarted = [&] { resampler.reset(); };
    co_return co_await speak_on_chain(*st.chain, sentence, std::move(options), busy_until, clock, sink);
}

// Parameters are taken by value because the task runs on after `spawn` has returned. It can end
// cancelled without a report, with the error of the first sentence that failed, or with the
// first-audio record once the queue is drained.
asio::awaitable<void> speaker_task(TaskState st, runtime::Receiver<std::string> rx,
                                   runtime::Sender<Result<std::optional<FirstAudio>>> out) {
    for (;;) {
        auto next = co_await rx.receive();
        if (!next) {
            if (next.error().code == runtime::Errc::cancelled) co_return;
            break;  // the queue closed and is drained
        }
        std::string sentence = std::move(*next);
        st.args.send(resp::SentenceStarted{sentence});
        std::uint64_t samples = 0;
        auto spoken = co_await speak_sentence(st, sentence, samples);
        if (!spoken) {
            rx.close();
            out.send(fail(std::move(spoken.error())));
            co_return;
        }
        // 24,000 samples are reported as 1,500 ms.
        st.args.send(resp::SentenceSpoken{*spoken, utf8::scalar_count(sentence), samples * 1000 / kSampleRateHz});
    }
    out.send(Result<std::optional<FirstAudio>>(st.first_audio));
}

}  // namespace

Speaker Speaker::spawn(const RespArgs& args, std::shared_ptr<TtsChain> chain, std::optional<std::string> language) {
    auto [text_tx, text_rx] = runtime::channel<std::string>(args.ctx->executor);
    auto [result_tx, result_rx] = runtime::channel<Outcome>(args.ctx->executor);
    TaskState st;
    st.args.id = args.id;
    st.args.internal = args.internal;
    st.args.ctx = args.ctx;
    st.chain = std::move(chain);
    st.language = std::move(language);
    Speaker s;
    // A null `task_` marks a speaker with no task to cancel: default-constructed, moved from or
    // finished.
    s.task_ = std::make_unique<runtime::CancelSource>();
    runtime::spawn(args.ctx->executor, speaker_task(std::move(st), std::move(text_rx), std::move(result_tx)),
                   s.task_->token());
    s.text_tx_.emplace(std::move(text_tx));
    s.result_rx_.emplace(std::move(result_rx));
    return s;
}

// Replacing a running speaker abandons its task, as destruction does; without the self check,
// assigning a speaker to itself would cancel its own work.
Speaker& Speaker::operator=(Speaker&& other) noexcept {
    if (this != &other) {
        if (task_) task_->cancel();
        text_tx_ = std::move(other.text_tx_);
        result_rx_ = std::move(other.result_rx_);
        task_ = std::move(other.task_);
    }
    return *this;
}

Speaker::~Speaker() {
    if (task_) task_->cancel();
}

void Speaker::say(std::string sentence) {
    if (text_tx_) text_tx_->send(std::move(sentence));
}

// Dropping the sender lets the task's loop end, so it must come before the wait. A second call, or
// one on a default-constructed speaker, returns an empty record at once.
asio::awaitable<Result<std::optional<FirstAudio>>> Speaker::finish() {
    text_tx_.reset();
    if (!task_ || !result_rx_) co_return std::optional<FirstAudio>{};
    auto got = co_await result_rx_->receive();
    task_.reset();  // the task has ended (or is gone): nothing left to cancel
    if (!got) {
        // Cancellation leaves as an exception, so callers do not take it for a synthesis error.
        if (got.error().code == runtime::Errc::cancelled) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return fail(AppError::make(ErrorCode::internal,
                                      i18n::Phrase(kStoppedUnexpectedly, got.error().message.empty() ? std::string("closed") : got.error().message)));
    }
    co_return std::move(*got);
}

// `args` and `text` are references and must stay alive until the awaitable has completed. `flush`
// follows `push` so that an ending which met no cut is spoken too.
asio::awaitable<Result<std::optional<FirstAudio>>> speak_with(const RespArgs& args, std::shared_ptr<TtsChain> chain,
                                                              std::optional<std::string> language,
                                                              const std::string& text) {
    Speaker speaker = Speaker::spawn(args, std::move(chain), std::move(language));
    SentenceSplitter splitter;
    for (auto& s : splitter.push(text)) speaker.say(std::move(s));
    if (auto rest = splitter.flush()) speaker.say(std::move(*rest));
    co_return co_await speaker.finish();
}

}  // namespace vortell::engine
