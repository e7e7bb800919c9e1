/*
 * Turns the body of a streamed reply into items for a consumer. `reply_task` reads chunks,
 * `SseParser` cuts them into lines and events, the client's `SseLlmParser` maps each event to
 * deltas, and a bounded stream carries those on. Stalls, transport errors, passed limits, parser
 * errors and cut-off replies each send one error item and end the task, so the parser's `finish`
 * runs only for a complete reply.
 */
#include "providers/sse.h"

#include <boost/asio/co_spawn.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"

namespace vortell::providers::sse {

namespace asio = boost::asio;
namespace net = platform::http;

namespace {

// The 30 s is part of the text and matches the default `stall_timeout`; a changed default needs
// all four texts changed.
constexpr i18n::Text kStall{"{} s-a oprit din răspuns (fără date timp de 30 s).",
                            "{} stopped responding (no data for 30 s).",
                            "{} ha smesso di rispondere (nessun dato per 30 s).",
                            "{} ha dejado de responder (sin datos durante 30 s)."};

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// An unfinished line stays in `buffer_` for the next chunk. After "data: a", `scanned_` is 7; when
// "b" and two line feeds follow, the search resumes at 7, finds the line "data: ab", and the empty
// line after it completes the event "ab".
std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
    std::vector<SseEvent> out;
    if (overflow_) return out;
    buffer_.append(chunk);
    std::size_t start = 0;
    for (;;) {
        const auto nl = buffer_.find('\n', std::max(start, scanned_));
        if (nl == std::string::npos) break;
        std::size_t end = nl;
        // The `end > start` test keeps an empty line from looking at the byte before its own
        // start, which does not exist at the front of the buffer.
        if (end > start && buffer_[end - 1] == '\r') --end;
        if (end - start > limits_.max_line_bytes) {
            overflow_ = true;
            return {};
        }
        // Converted a whole line at a time, so a character split between two chunks is joined
        // before its bytes are judged. `line` copies what it keeps, as the converted text is
        // temporary.
        if (auto ev = line(util::utf8_lossy(std::string_view(buffer_).substr(start, end - start)))) out.push_back(std::move(*ev));
        if (overflow_) return {};
        start = nl + 1;
        scanned_ = start;
    }
    // Erased once per chunk rather than per line, so many short lines do not shift the buffer
    // again and again.
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    // The extra byte allows for a "\r" whose "\n" has not arrived yet: a line of exactly the
    // maximum length is still accepted.
    if (buffer_.size() > limits_.max_line_bytes + 1) {
        overflow_ = true;
        return {};
    }
    return out;
}

// Gives an event only for an empty line. One space after the colon is dropped, further ones belong
// to the value; a field without a colon has an empty value. Names other than "event" and "data"
// are ignored.
std::optional<SseEvent> SseParser::line(std::string_view text) {
    if (text.empty()) return dispatch();
    if (text.front() == ':') return std::nullopt;
    std::string_view name = text, value;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        name = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "event") {
        event_ = std::string(value);
    } else if (name == "data") {
        // The event's data as it is handed on: its lines joined by line feeds.
        data_bytes_ += value.size() + (data_.empty() ? 0 : 1);
        // Tested before the line is stored. The count includes the joining line feeds: "ab" and
        // "c" make 2 + 1 + 1 = 4 bytes.
        if (data_bytes_ > limits_.max_event_bytes) {
            overflow_ = true;
            return std::nullopt;
        }
        data_.emplace_back(value);
    }
    return std::nullopt;
}

std::optional<SseEvent> SseParser::dispatch() {
    // A block without data gives no event, and its name is dropped so that it cannot attach to the
    // next block.
    if (data_.empty()) {
        event_.reset();
        return std::nullopt;
    }
    SseEvent ev;
    ev.event = std::exchange(event_, std::nullopt);
    std::size_t total = 0;
    for (const auto& d : data_) total += d.size() + 1;
    ev.data.reserve(total);
    for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i) ev.data += '\n';
        ev.data += data_[i];
    }
    data_.clear();
    data_bytes_ = 0;
    return ev;
}

std::optional<SseEvent> SseParser::finish() {
    if (overflow_) return std::nullopt;
    if (!buffer_.empty()) {
        std::string text = util::utf8_lossy(buffer_);
        buffer_.clear();
        scanned_ = 0;
        while (!text.empty() && text.back() == '\r') text.pop_back();
        // Text left over is normally a field, which `line` only stores for the `dispatch` below. A
        // lone "\r" is trimmed to an empty line and dispatches here. This last line can still pass
        // the event limit, so `overflow` must be read after `finish` too.
        if (auto ev = line(text)) return ev;
    }
    return dispatch();
}

namespace {

bool terminal(const SseEvent& ev) {
    return trim_ws(ev.data) == "[DONE]" || (ev.event && *ev.event == "message_stop");
}

// Items are put in named variables before they are sent: g++ 12 destroys a temporary made
// inside a co_await expression twice.
asio::awaitable<void> reply_task(http::Name provider, http::Response response, std::unique_ptr<SseLlmParser> parser,
                                 SseStreamOptions options, StreamSender<LlmItem> tx) {
    SseParser sse(options.limits);
    bool terminal_seen = false;
    for (;;) {
        // The deadline is set anew for each chunk: it limits silence, not the length of the reply,
        // and a chunk holding only an SSE comment also restarts it.
        auto chunk = co_await response.next_chunk(std::chrono::steady_clock::now() + options.stall_timeout);
        if (chunk.error) {
            if (chunk.error->kind == net::ErrorKind::timeout) {
                LlmItem item = fail(ErrorCode::timeout, i18n::Phrase(kStall, provider.phrase()));
                co_await tx.send(std::move(item));
            } else {
                LlmItem item = fail(http::transport_error(provider, *chunk.error));
                co_await tx.send(std::move(item));
            }
            co_return;
        }
        // Neither error nor data means the body has ended; the event left in the parser then takes
        // the same path as the others.
        const bool ended = !chunk.data;
        std::vector<SseEvent> events;
        if (ended) {
            if (auto ev = sse.finish()) events.push_back(std::move(*ev));
        } else {
            events = sse.feed(*chunk.data);
        }
        if (sse.overflow()) {
            log::get("providers").warn("furnizori: {}: eveniment SSE peste limită, răspuns oprit", provider.in_log());
            LlmItem item = fail(http::too_large(provider));
            co_await tx.send(std::move(item));
            co_return;
        }
        for (const auto& ev : events) {
            auto deltas = parser->on_event(ev);
            if (!deltas) {
                LlmItem item = fail(std::move(deltas.error()));
                co_await tx.send(std::move(item));
                co_return;
            }
            for (auto& d : *deltas) {
                LlmItem item = std::move(d);
                if (!co_await tx.send(std::move(item))) co_return;  // consumer gone: close the connection
            }
            // Marked after `on_event`, so the client's parser sees the terminal event too. Events
            // behind it in the same chunk are still handled; only further reading stops.
            terminal_seen |= terminal(ev);
        }
        if (ended || terminal_seen) break;
    }
    if (!terminal_seen && !parser->complete()) {
        // The body ended before the service said the reply was over: a cut-off reply must not
        // pass for a finished one (tool arguments may be incomplete).
        log::get("providers").warn("furnizori: {}: răspunsul s-a încheiat fără marcajul de sfârșit", provider.in_log());
        LlmItem item = fail(http::cut_off(provider));
        co_await tx.send(std::move(item));
        co_return;
    }
    for (auto& d : parser->finish()) {
        LlmItem item = std::move(d);
        if (!co_await tx.send(std::move(item))) co_return;
    }
}

}  // namespace

LlmStream sse_llm_stream(asio::any_io_executor ex, http::Name provider, http::Response response,
                         std::unique_ptr<SseLlmParser> parser, SseStreamOptions options) {
    auto [tx, rx] = bounded_stream<LlmItem>(ex, options.capacity);
    // The coroutine takes its arguments by value and so owns the response, the parser and the
    // sender after this function has returned.
    auto task = reply_task(std::move(provider), std::move(response), std::move(parser), options, std::move(tx));
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (e) log::get("providers").error("furnizori: citirea răspunsului a eșuat neașteptat");
    });
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(rx);
}

}  // namespace vortell::providers::sse
