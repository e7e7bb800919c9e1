// Server-sent events: the incremental parser, the interface of a chat client's event parser, and
// the reader task that turns a streamed reply into a stream of `LlmDelta` items.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.h"
#include "providers/http.h"
#include "providers/llm.h"

namespace vortell::providers::sse {

struct SseEvent {
    std::optional<std::string> event;  // the last "event" field of the block
    std::string data;                  // "data" fields joined with "\n"
    bool operator==(const SseEvent&) const = default;
};

struct SseLimits {
    std::size_t max_line_bytes = 1024 * 1024;       // one line, without its line feed
    std::size_t max_event_bytes = 8 * 1024 * 1024;  // the data of one event, its lines joined
};

// Fed byte chunks split anywhere; gives the events they complete. Lines end at "\n" (a "\r"
// before it is dropped); invalid UTF-8 becomes U+FFFD. A line or an event beyond its limit makes
// `feed` fail (`overflow()` then reads true) and the parser is of no further use.
class SseParser {
public:
    explicit SseParser(SseLimits limits = {}) : limits_(limits) {}

    // The events completed by this chunk; none when a limit was passed.
    std::vector<SseEvent> feed(std::string_view chunk);
    // At end of input: a last line without line feed, and data without a closing blank line.
    std::optional<SseEvent> finish();
    bool overflow() const { return overflow_; }

    std::optional<SseEvent> line(std::string_view text);
    std::optional<SseEvent> dispatch();

private:
    SseLimits limits_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no line feed
    std::vector<std::string> data_;
    std::size_t data_bytes_ = 0;
    std::optional<std::string> event_;
    bool overflow_ = false;
};

// What a streaming chat client does with the events of its reply.
class SseLlmParser {
public:
    virtual ~SseLlmParser() = default;
    // The deltas of one event, or the error that ends the reply.
    virtual Result<std::vector<LlmDelta>> on_event(const SseEvent& event) = 0;
    // The deltas still owed at the end of the reply; called at most once, and only for a
    // complete reply.
    virtual std::vector<LlmDelta> finish() = 0;
    // True once the service's own end-of-reply marker was seen. A body that ends before that
    // was cut off: the reply ends with an error, never as a finished reply.
    virtual bool complete() const = 0;
};

struct SseStreamOptions {
    std::chrono::milliseconds stall_timeout{30'000};  // tests shorten it
    std::size_t capacity = 64;
    SseLimits limits;
};

// Starts the reader task of one reply and returns its stream at once. Terminal events: data
// "[DONE]" (trimmed) or the event name "message_stop"; after one, the rest of the body is not read.
LlmStream sse_llm_stream(boost::asio::any_io_executor ex, http::Name provider, http::Response response,
                         std::unique_ptr<SseLlmParser> parser, SseStreamOptions options = {});

}  // namespace vortell::providers::sse
