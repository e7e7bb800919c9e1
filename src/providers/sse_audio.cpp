/*
 * Turns the body of a synthesis response into a bounded stream of sample blocks. The entry
 * function creates the channel, gives the sending half to a detached coroutine and returns the
 * receiving half, so producer and consumer share nothing but that channel. The coroutine loops
 * over network chunk, parser, callback and sample conversion. Leaving it by any path destroys the
 * sender, which is what ends the stream for the consumer.
 */
#include "providers/sse_audio.h"

#include <boost/asio/co_spawn.hpp>

#include "core/log.h"

namespace vortell::providers::sse {

namespace asio = boost::asio;
namespace net = platform::http;

namespace {

using Kind = AudioEvent::Kind;

// Items are put in named variables before they are sent: g++ 12 destroys a temporary made
// inside a co_await expression twice.
asio::awaitable<void> audio_task(std::string provider, http::Response response, std::uint32_t rate,
                                 std::function<AudioEvent(const SseEvent&)> on_event, SseAudioOptions options,
                                 StreamSender<AudioItem> tx) {
    SseParser parser(options.limits);
    http::PcmCarry carry;
    std::size_t received = 0;
    for (;;) {
        auto chunk = co_await response.next_chunk(std::chrono::steady_clock::now() + options.stall_timeout);
        if (chunk.error) {
            AudioItem item = fail(chunk.error->kind == net::ErrorKind::timeout ? http::audio_stall(provider)
                                                                                : http::transport_error(provider, *chunk.error));
            co_await tx.send(std::move(item));
            co_return;
        }
        // Neither error nor data means the body is complete. finish() may still yield one last
        // event, which goes through the same loop as the others.
        const bool ended = !chunk.data;
        std::vector<SseEvent> events;
        if (ended) {
            if (auto ev = parser.finish()) events.push_back(std::move(*ev));
        } else {
            events = parser.feed(*chunk.data);
        }
        // Checked before the loop, so events parsed from the same chunk as the oversized one are
        // dropped with it.
        if (parser.overflow()) {
            log::get("providers").warn("furnizori: {}: eveniment audio peste limită, sinteză oprită", provider);
            AudioItem item = fail(http::too_large(provider));
            co_await tx.send(std::move(item));
            co_return;
        }
        // Set by the end of the body or by end_after_batch; tested only after the whole batch, so
        // audio later in the same chunk is still sent.
        bool over = ended;
        for (const auto& ev : events) {
            AudioEvent got = on_event(ev);
            switch (got.kind) {
                case Kind::skip: continue;
                case Kind::end: co_return;
                case Kind::end_after_batch: over = true; continue;
                case Kind::error: {
                    AudioItem item = fail(std::move(got.error));
                    co_await tx.send(std::move(item));
                    co_return;
                }
                case Kind::audio: break;
            }
            // A running total over all events: exactly max_bytes passes, and the event that
            // crosses it is not sent even in part.
            received += got.bytes.size();
            if (received > options.max_bytes) {
                AudioItem item = fail(http::too_large(provider));
                co_await tx.send(std::move(item));
                co_return;
            }
            auto samples = http::pcm16_from_le_bytes(got.bytes, carry);
            // An event may complete no sample. Events of 3 and 5 bytes give 1 and 3 samples, the
            // odd byte waiting in carry; a 1-byte event gives none.
            if (samples.empty()) continue;
            AudioPcm16 audio{std::move(samples), rate};
            AudioItem item = std::move(audio);
            if (!co_await tx.send(std::move(item))) co_return;  // consumer gone: close the connection
        }
        if (over) co_return;
    }
}

}  // namespace

AudioStream sse_audio_stream(asio::any_io_executor ex, std::string provider, http::Response response,
                             std::uint32_t rate, std::function<AudioEvent(const SseEvent&)> on_event,
                             SseAudioOptions options) {
    auto [tx, rx] = bounded_stream<AudioItem>(ex, options.capacity);
    // Everything is moved or copied into the coroutine, because it keeps running after this
    // function has returned.
    auto task = audio_task(std::move(provider), std::move(response), rate, std::move(on_event), options, std::move(tx));
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (e) log::get("providers").error("furnizori: citirea audio a eșuat neașteptat");
    });
    return std::move(rx);
}

}  // namespace vortell::providers::sse
