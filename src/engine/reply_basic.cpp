// The reply runner used until the full reply loop is installed: enough for a call to greet,
// answer in whole sentences and say goodbye. A fixed line is synthesised whole; a model reply
// streams the model's text, then speaks it. No tools and no cycles.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/audio/resampler.h"
#include "platform/runtime/runtime.h"
#include "core/util.h"
#include "engine/session.h"
#include "providers/llm_stream.h"

namespace vortell::engine {

namespace asio = boost::asio;

namespace {

std::uint64_t ms_since(const RespArgs& args) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(args.ctx->clock.now() - args.started).count());
}

// Speaks `text` through the voice chain, failing over like any chain request.
asio::awaitable<Result<void>> speak(const RespArgs& args, const std::string& text) {
    if (!args.tts || text.empty()) co_return Result<void>();
    args.send(resp::SentenceStarted{text});
    for (;;) {
        // Read again on every attempt, since a successful fail_over changes which entry is
        // current.
        const auto active = args.tts->position();
        providers::TtsOptions options;
        options.model = active.config.model;
        options.voice = active.config.voice;
        options.language = args.speech_lang;
        options.sample_rate = kSampleRateHz;
        auto stream = co_await active.client->synthesize(text, options);
        std::optional<AppError> error;
        std::uint64_t samples = 0;
        if (stream) {
            // Kept across the chunks of one stream and replaced when the source rate changes. A
            // new attempt starts with a fresh one.
            std::optional<audio::Resampler> resampler;
            for (;;) {
                auto item = co_await stream->next();
                if (!item) break;
                // A failure in mid-stream and a failure to open the stream both end up in error,
                // so the same failover decision below covers them.
                if (!*item) {
                    error = item->error();
                    break;
                }
                providers::AudioPcm16& chunk = **item;
                std::vector<std::int16_t> out;
                if (chunk.sample_rate == kSampleRateHz) {
                    out = std::move(chunk.samples);
                } else {
                    if (!resampler || resampler->from_hz() != chunk.sample_rate) resampler.emplace(chunk.sample_rate, kSampleRateHz);
                    out = resampler->process(chunk.samples);
                }
                // Counted after resampling, so the total is in output samples whatever rate the
                // provider delivered.
                samples += out.size();
                if (!out.empty()) args.send(resp::Audio{std::move(out)});
            }
        } else {
            error = stream.error();
        }
        if (!error) {
            // The text length is in bytes, not characters: "Bună" counts 5. The last value is the
            // output sample count divided by 16, so 32'000 samples are reported as 2'000.
            args.send(resp::SentenceSpoken{active.config, text.size(), samples / 16});
            co_return Result<void>();
        }
        // Passes the index this attempt used along with its error. True means another entry is to
        // be tried and the loop repeats; false ends the speech with this error.
        if (!args.tts->fail_over(active.index, *error)) co_return fail(std::move(*error));
    }
}

// Each path that runs to its end sends one Done or one Failed as its last event, and a failure
// sends no Step. The start time is taken first, so the Step is stamped with the beginning of the
// reply, not the end of its speech.
asio::awaitable<void> run_basic(RespArgs args) {
    const std::uint64_t at_ms = ms_since(args);
    if (args.say_text) {
        args.send(resp::Phase{CallPhase::speaking, std::nullopt});
        args.send(resp::Partial{*args.say_text});
        if (auto spoken = co_await speak(args, *args.say_text); !spoken) {
            args.send(resp::Failed{models::PipelineStage::tts, spoken.error()});
            co_return;
        }
        auto step = std::make_unique<StepResult>();
        step->message = providers::ChatMessage::assistant(*args.say_text);
        step->spoken = *args.say_text;
        step->at_ms = at_ms;
        args.send(resp::Step{std::move(step)});
        args.send(resp::Done{});
        co_return;
    }
    args.send(resp::Phase{CallPhase::thinking, std::nullopt});
    providers::LlmRequest request;
    request.messages = args.conversation;
    request.temperature = args.temperature;
    request.max_tokens = 700;
    const auto sent_at = args.ctx->clock.now();
    auto stream = co_await providers::chat_stream(args.llm, std::move(request));
    // Text already sent as Partial is not taken back when the model fails; Failed simply follows
    // it, here or in the loop below.
    if (!stream) {
        args.send(resp::Failed{models::PipelineStage::llm, stream.error()});
        co_return;
    }
    std::string text;
    std::optional<std::uint32_t> first_token;
    std::optional<providers::Usage> usage;
    for (;;) {
        auto item = co_await stream->next();
        if (!item) break;
        if (!*item) {
            args.send(resp::Failed{models::PipelineStage::llm, item->error()});
            co_return;
        }
        if (auto* t = std::get_if<providers::delta::Text>(&**item)) {
            // Measured from the sending of the request, unlike at_ms, which counts from the
            // session's start.
            if (!first_token) {
                first_token = static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(args.ctx->clock.now() - sent_at).count());
            }
            text += t->text;
            args.send(resp::Partial{text});
        } else if (auto* d = std::get_if<providers::delta::Done>(&**item)) {
            usage = d->usage;
        }
    }
    const auto served = args.llm->position();
    // Sent before speaking, so the model's usage is reported even if the synthesis then fails.
    args.send(resp::LlmUsage{usage, served.config});
    // Trimmed once, so the voice, the message and the Step share the same string. If it is blank,
    // speak returns at once and an empty Step is still sent.
    std::string spoken(util::trim(text));
    if (auto said = co_await speak(args, spoken); !said) {
        args.send(resp::Failed{models::PipelineStage::tts, said.error()});
        co_return;
    }
    auto step = std::make_unique<StepResult>();
    step->message = providers::ChatMessage::assistant(spoken);
    step->spoken = spoken;
    step->first_token_ms = first_token;
    step->at_ms = at_ms;
    step->llm_on_backup = served.index > 0;
    args.send(resp::Step{std::move(step)});
    args.send(resp::Done{});
}

class BasicRunner final : public ReplyRunner {
public:
    void start(asio::any_io_executor ex, RespArgs args, runtime::CancelToken cancel) override {
        // The arguments are moved into the coroutine, which outlives this call.
        runtime::spawn(std::move(ex), run_basic(std::move(args)), std::move(cancel));
    }

    asio::awaitable<Result<std::string>> generate_opening(std::shared_ptr<providers::Chain<providers::LlmProvider>> llm,
                                                          std::vector<providers::ChatMessage> messages,
                                                          float temperature) override {
        providers::LlmRequest request;
        request.messages = std::move(messages);
        request.temperature = temperature;
        request.max_tokens = 200;
        auto stream = co_await providers::chat_stream(llm, std::move(request));
        if (!stream) co_return fail(stream.error());
        std::string text;
        for (;;) {
            auto item = co_await stream->next();
            if (!item) break;
            if (!*item) co_return fail(item->error());
            // Other deltas, the final Done among them, are ignored here.
            if (auto* t = std::get_if<providers::delta::Text>(&**item)) text += t->text;
        }
        // Quotation marks the model put around the line are not spoken.
        std::string_view v = util::trim(text);
        // Each pass tries the four marks at both ends, and a pass that removes something calls for
        // another. For „Hello” the first pass takes ” off the end and then „ off the start; the
        // second finds nothing and stops.
        for (bool changed = true; changed && !v.empty();) {
            changed = false;
            for (std::string_view q : {"\"", "\u201C", "\u201D", "\u201E"}) {
                if (v.starts_with(q)) { v.remove_prefix(q.size()); changed = true; }
                if (v.ends_with(q)) { v.remove_suffix(q.size()); changed = true; }
            }
        }
        // The view points into the local text, so it is copied before returning; the second trim
        // removes spaces that stood inside the marks.
        co_return std::string(util::trim(v));
    }
};

}  // namespace

std::shared_ptr<ReplyRunner> basic_reply_runner() { return std::make_shared<BasicRunner>(); }

}  // namespace vortell::engine
