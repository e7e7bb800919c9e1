/*
 * Speaks one text through a chain of voices, changing voice when one fails or stalls. Each round
 * of the outer loop is one attempt; the inner loop reads its chunks and either passes them to the
 * sink or keeps them while earlier audio is still playing. Chunks kept back vanish with a failed
 * attempt, and sink.restarted is called only when some had already been passed on.
 */
#include "engine/speech/voice.h"

#include <vector>

#include "core/log.h"
#include "engine/common/log_impl.h"
#include "providers/llm_stream.h"

namespace vortell::engine {

namespace asio = boost::asio;

asio::awaitable<Result<models::StageConfig>> speak_on_chain(TtsChain& chain, std::string text,
                                                            providers::TtsOptions options,
                                                            std::optional<runtime::Clock::time_point> busy_until,
                                                            runtime::Clock& clock, const VoiceSink& sink) {
    for (;;) {
        const auto active = chain.position();
        const bool last = active.index + 1 >= chain.size();
        options.model = active.config.model;
        options.voice = active.config.voice;
        std::optional<runtime::Clock::duration> limit;
        if (!last) limit = kVoiceStall;
        AppError error = providers::timeout_error(active.config);
        bool delivered = false;
        bool ok = false;
        auto opened = co_await providers::within(limit, active.client->synthesize(text, options), clock);
        if (opened && !*opened) error = opened->error();
        if (opened && *opened) {
            providers::AudioStream& stream = **opened;
            std::vector<providers::AudioPcm16> held;
            auto hand_on = [&](const providers::AudioPcm16& chunk) {
                delivered = true;
                sink.chunk(chunk);
            };
            for (;;) {
                // Three layers: empty outside when the time ran out, empty inside at the end of
                // the stream, and then a chunk or an error.
                auto item = co_await providers::within(limit, stream.next(), clock);
                if (!item) break;  // stalled: the timeout error stands
                if (!*item) {
                    ok = true;
                    break;
                }
                if (!**item) {
                    error = (*item)->error();
                    break;
                }
                providers::AudioPcm16& chunk = ***item;
                // With busy_until at 10.0 s, chunks are held until 9.7 s; without it nothing is
                // held.
                const bool hold = !last && busy_until && clock.now() < *busy_until - kHoldMargin;
                if (hold) {
                    held.push_back(std::move(chunk));
                    continue;
                }
                // Held chunks go first, so the sink gets the audio in order.
                for (const auto& h : held) hand_on(h);
                held.clear();
                hand_on(chunk);
            }
            if (ok) {
                for (const auto& h : held) hand_on(h);
                co_return active.config;
            }
        }
        if (last) co_return fail(std::move(error));
        if (!chain.fail_over(active.index, error)) co_return fail(std::move(error));
        // Reached only after fail_over() succeeded, so a restart is announced only when another
        // attempt follows.
        if (delivered) {
            voice_logger().info("voce: propoziția începuse să se audă; se reia întreagă pe rezervă");
            if (sink.restarted) sink.restarted();
        }
    }
}

}  // namespace vortell::engine
