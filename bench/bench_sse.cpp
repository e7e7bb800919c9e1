// Parsing a long recorded server-sent-event stream: events per second through the SSE parser
// alone, and through the parser plus the chat-completions event parser (text deltas out).
#include <benchmark/benchmark.h>

#include <string>

#include "providers/anthropic.h"
#include "providers/openai.h"
#include "providers/sse.h"
#include "smoke.h"

namespace {

using namespace vortell::providers;

// Both stream builders loop this many times, so the two provider benchmarks parse the same number
// of text deltas.
const int kEvents = vortell::bench::sized(20000, 500);
// Cuts fall wherever the byte count lands, so an event can begin in one piece and end in the next;
// the parser has to carry the rest over between feeds.
constexpr std::size_t kPiece = 4096;  // bytes per network read

const std::string& openai_stream() {
    // Built once, on the first call, which the benchmarks make before their timed loop; the
    // reference stays valid until the program exits.
    static const std::string s = [] {
        std::string out;
        for (int i = 0; i < kEvents; ++i)
            out += R"(data: {"id":"chatcmpl-9","object":"chat.completion.chunk","created":1766000000,"model":"llama-3.3-70b",)"
                   R"("choices":[{"index":0,"delta":{"content":"cuvânt )" + std::to_string(i) +
                   R"( "},"logprobs":null,"finish_reason":null}]})" "\n\n";
        out += "data: [DONE]\n\n";
        return out;
    }();
    return s;
}

const std::string& anthropic_stream() {
    static const std::string s = [] {
        std::string out;
        // Lines end in CRLF and each event is named, whereas the other stream has bare LF and data
        // lines only.
        for (int i = 0; i < kEvents; ++i)
            out += "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                   "{\"type\":\"text_delta\",\"text\":\"cuvânt " + std::to_string(i) + " \"}}\r\n\r\n";
        return out;
    }();
    return s;
}

void BM_SseParser(benchmark::State& state) {
    const auto& s = openai_stream();
    std::size_t events = 0;
    for (auto _ : state) {
        sse::SseParser p;
        // `substr` shortens the last piece: 10,000 bytes would go in as 4096, 4096 and 1808.
        for (std::size_t i = 0; i < s.size(); i += kPiece) events += p.feed(std::string_view(s).substr(i, kPiece)).size();
        benchmark::DoNotOptimize(p.finish());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    // `events` already adds up over the iterations, while the size is of one pass and needs
    // multiplying.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_SseParser)->Unit(benchmark::kMillisecond);

// `make` is a factory because each iteration needs a new event parser, with no state left from the
// previous pass.
template <class Parser>
void run_llm(benchmark::State& state, const std::string& s, Parser make) {
    std::size_t events = 0, deltas = 0;
    for (auto _ : state) {
        sse::SseParser p;
        auto llm = make();
        for (std::size_t i = 0; i < s.size(); i += kPiece) {
            for (const auto& ev : p.feed(std::string_view(s).substr(i, kPiece))) {
                ++events;
                auto d = llm.on_event(ev);
                // An event without a result adds no deltas, and the loop goes on.
                deltas += d ? d->size() : 0;
            }
        }
        benchmark::DoNotOptimize(llm.finish());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    // A plain total over all iterations, not a rate, so it grows with the iteration count.
    state.counters["deltas"] = static_cast<double>(deltas);
}

void BM_OpenAiChatDeltas(benchmark::State& state) {
    run_llm(state, openai_stream(), [] { return openai::OpenAiParser(false); });
}
BENCHMARK(BM_OpenAiChatDeltas)->Unit(benchmark::kMillisecond);

void BM_AnthropicDeltas(benchmark::State& state) {
    run_llm(state, anthropic_stream(), [] { return anthropic::AnthropicParser(); });
}
BENCHMARK(BM_AnthropicDeltas)->Unit(benchmark::kMillisecond);

}  // namespace
