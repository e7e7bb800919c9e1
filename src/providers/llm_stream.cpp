/*
 * Streams one model reply to the caller and, when a provider fails midway, lets the next one in
 * the chain carry on from the text already passed on. `chat_stream` starts a background task,
 * `drive_llm`, which runs one `attempt_llm` per provider; a `Splice` shared by the attempts
 * remembers what was released. Text leaves only at the boundaries found by `release_point`, while
 * other deltas wait for the end of the reply, so a failed attempt leaves none of them behind.
 */
#include "providers/llm_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <unicode/utf8.h>

#include "core/log.h"
#include "core/util.h"
#include "providers/conversation.h"
#include "providers/log_impl.h"

namespace vortell::providers {
namespace {

namespace asio = boost::asio;
using Clock = runtime::Clock;

// ---- the reply channel ---------------------------------------------------------------------------

// The sending end of a reply: unbounded (the drive task never waits for a slow caller) and able
// to tell, as a token, that the caller dropped its stream. The caller gets an ordinary
// `LlmStream`; this task is its only producer, and dropping the sink ends the stream.
class ReplySink {
public:
    explicit ReplySink(StreamSender<LlmItem> tx) : tx_(std::move(tx)) {}
    ReplySink(const ReplySink&) = delete;
    ReplySink& operator=(const ReplySink&) = delete;

    // False (and the item dropped) when the caller is gone; the capacity is never reached.
    bool send(LlmItem item) { return tx_.try_send(std::move(item)); }

    // Cancelled once the caller dropped its stream.
    runtime::CancelToken gone() { return tx_.receiver_gone_token(); }

private:
    StreamSender<LlmItem> tx_;
};

// ---- one wait of an attempt -----------------------------------------------------------------------

using runtime::Ended;

// `op` bounded by its limit and by the caller dropping the stream (`Ended::stopped`). The runtime
// stopping (this task cancelled) ends the reply with operation_aborted.
template <class T>
asio::awaitable<runtime::Waited<T>> wait_on(asio::awaitable<T> op, std::optional<Clock::duration> limit,
                                            Clock& clock, ReplySink& sink) {
    runtime::CancelToken gone = sink.gone();
    auto waiting = runtime::bounded_wait(std::move(op), limit, clock, std::move(gone));
    runtime::Waited<T> waited = co_await std::move(waiting);
    // An exception rather than a result, so that a runtime shutdown passes through `attempt_llm`
    // and `drive_llm` without being counted as a provider failure.
    if (waited.ended == Ended::cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return waited;
}

// ---- the splice of one reply ------------------------------------------------------------------------

struct Splice {
    std::string spoken;  // every text piece passed on in this reply, over all providers
    ReplySink& sink;
    // Set when a provider takes over after speech began, and not cleared for the rest of the
    // reply.
    bool resumed = false;
    bool checking = false;

    // While `checking`, a piece is dropped if its normalised form is empty, or is longer than 3
    // scalars and already occurs in `spoken`. After "Good morning. ", a fallback that opens with
    // the same words has them skipped. The first piece that gets through, even a very short one,
    // ends the check, so later repetitions are passed on. False means the caller is gone; a
    // skipped piece still gives true.
    bool text(std::string piece) {
        if (piece.empty()) return true;
        if (checking) {
            const std::string n = norm(piece);
            if (n.empty() || (scalar_count(n) > 3 && norm(spoken).find(n) != std::string::npos)) {
                logger().info("răspuns continuat pe rezervă: sar o propoziție deja rostită");
                return true;
            }
            checking = false;
        }
        spoken += piece;
        return sink.send(LlmDelta(delta::Text{std::move(piece)}));
    }

    bool send(LlmItem item) { return sink.send(std::move(item)); }
};

enum class Outcome { done, cancelled, failed };

// `error` is set exactly when the outcome is `failed`; `drive_llm` dereferences it on that
// promise. `cancelled` means the caller left, so no other provider is tried.
struct AttemptResult {
    Outcome outcome = Outcome::done;
    std::optional<AppError> error;
};

AttemptResult failed(AppError e) { return {Outcome::failed, std::move(e)}; }

// Runs one provider's request to its end. The last link gets no time limits, since there is nobody
// left to take over from it.
asio::awaitable<AttemptResult> attempt_llm(const Chain<LlmProvider>::Active& link, LlmRequest request,
                                           bool last, Splice& splice, Clock& clock) {
    const Clock::time_point start = clock.now();
    const std::optional<Clock::duration> first_limit =
        last ? std::nullopt : std::optional<Clock::duration>(kFirstItemLimit);

    auto call = link.client->chat_stream(std::move(request));
    auto opened = co_await wait_on(std::move(call), first_limit, clock, splice.sink);
    if (opened.ended == Ended::stopped) co_return AttemptResult{Outcome::cancelled, {}};
    if (opened.ended == Ended::timed_out) co_return failed(timeout_error(link.config));
    if (!*opened.value) co_return failed(std::move(opened.value->error()));
    LlmStream stream = std::move(**opened.value);

    std::string pending;
    std::vector<LlmDelta> held;
    std::optional<LlmDelta> kept_data;
    bool arrived = false;

    for (;;) {
        std::optional<Clock::duration> limit;
        if (!last) {
            if (arrived) {
                limit = kItemGapLimit;
            } else {
                // Opening the request and waiting for the first item share one budget: if the
                // limit were 5 s and opening took 3 s, 2 s would remain here. Zero replaces a
                // negative remainder. Once an item of any kind has arrived, the gap limit applies
                // to each further wait.
                const auto elapsed = clock.now() - start;
                limit = elapsed >= kFirstItemLimit ? Clock::duration::zero()
                                                   : Clock::duration(kFirstItemLimit) - elapsed;
            }
        }
        auto next = stream.next();
        auto got = co_await wait_on(std::move(next), limit, clock, splice.sink);
        if (got.ended == Ended::stopped) co_return AttemptResult{Outcome::cancelled, {}};
        if (got.ended == Ended::timed_out) co_return failed(timeout_error(link.config));

        std::optional<LlmItem> item = std::move(*got.value);
        // A stream that ends without `Done` still completes the reply.
        LlmDelta d = delta::Done{std::nullopt, FinishReason::stop};
        if (item) {
            // Returning here discards `pending`, `held` and `kept_data`. The unreleased words
            // never entered `spoken`, so the next provider is not told that they were heard.
            if (!*item) co_return failed(std::move(item->error()));
            d = std::move(**item);
        }
        arrived = true;

        if (auto* t = std::get_if<delta::Text>(&d)) {
            pending += t->text;
            if (const auto cut = release_point(pending)) {
                std::string piece = pending.substr(0, *cut);
                pending.erase(0, *cut);
                if (!splice.text(std::move(piece))) co_return AttemptResult{Outcome::cancelled, {}};
            }
        } else if (std::holds_alternative<delta::ProviderData>(d)) {
            // A later item replaces an earlier one; only the last is sent.
            kept_data = std::move(d);
        } else if (std::holds_alternative<delta::Done>(d)) {
            // The tail may lack a boundary, so it is flushed here, before the held deltas and with
            // `Done` last. It still passes the repetition check.
            if (!splice.text(std::move(pending))) co_return AttemptResult{Outcome::cancelled, {}};
            for (auto& h : held) {
                if (!splice.send(std::move(h))) co_return AttemptResult{Outcome::cancelled, {}};
            }
            // A reply joined from several providers goes out without this data, which would come
            // from the last one alone.
            if (kept_data && !splice.resumed) {
                if (!splice.send(std::move(*kept_data))) co_return AttemptResult{Outcome::cancelled, {}};
            }
            splice.send(std::move(d));
            co_return AttemptResult{Outcome::done, {}};
        } else {
            held.push_back(std::move(d));
        }
    }
}

// Cuts trailing blanks but keeps leading ones: "  Hi. " becomes "  Hi.". The pointer difference
// needs `util::trim` to return a view into `s`; an empty result returns early and skips that
// arithmetic.
std::string_view trim_end(std::string_view s) {
    const std::string_view t = util::trim(s);
    if (t.empty()) return t;
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

asio::awaitable<void> drive_llm(LlmRequest request, std::shared_ptr<Chain<LlmProvider>> chain,
                                std::shared_ptr<ReplySink> sink) {
    Clock& clock = chain->clock();
    auto active = chain->position();
    Splice splice{std::string(), *sink};
    std::optional<AppError> first_error;

    for (;;) {
        // Each attempt starts from the untouched request, so a third provider sees one assistant
        // message with everything spoken so far, not a pile of earlier notes.
        LlmRequest attempt = request;
        attempt.model = active.config.model;
        if (!util::trim(splice.spoken).empty()) {
            attempt.messages.push_back(ChatMessage::assistant(std::string(trim_end(splice.spoken))));
            attempt.messages.push_back(ChatMessage::user(std::string(continuation_note(chain->language()))));
        }
        const bool last = active.index + 1 >= chain->size();
        AttemptResult r;
        try {
            r = co_await attempt_llm(active, std::move(attempt), last, splice, clock);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;  // the runtime is stopping
            r = failed(AppError::make(ErrorCode::internal, e.what()));
        } catch (const std::exception& e) {
            // A client that throws is a failed attempt like any other: the caller still gets one
            // reply ending in Done or in the first error.
            r = failed(AppError::make(ErrorCode::internal, e.what()));
        }
        if (r.outcome != Outcome::failed) co_return;

        // Copied, because `fail_over` still needs the error. If the whole chain fails, the caller
        // receives this first error, not the last.
        if (!first_error) first_error = *r.error;
        auto next = chain->fail_over(active.index, *r.error);
        if (!next) {
            splice.send(std::unexpected(std::move(*first_error)));
            co_return;
        }
        // If nothing but blanks was released, the next provider simply starts the reply afresh,
        // with no note and no repetition check.
        if (!util::trim(splice.spoken).empty()) {
            logger().info("răspunsul începuse ({} caractere rostite); rezerva îl continuă",
                          scalar_count(splice.spoken));
            splice.resumed = true;
            splice.checking = true;
        }
        active = std::move(*next);
    }
}

// The code points with the Unicode White_Space property, no-break spaces included.
bool is_white_space(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_stop(UChar32 c) {
    return c == '.' || c == ',' || c == '!' || c == '?' || c == ':' || c == ';' || c == 0x2026;
}

}  // namespace

std::optional<std::size_t> release_point(std::string_view text) {
    std::optional<std::size_t> last;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t pos = 0;
    UChar32 prev = -1;
    while (pos < len) {
        UChar32 c;
        U8_NEXT(bytes, pos, len, c);
        if (c == '\n' || (is_white_space(c) && prev >= 0 && is_stop(prev))) {
            last = static_cast<std::size_t>(pos);
        }
        prev = c;
    }
    return last;
}

// Sent as a user message right after the spoken text. Romanian also serves `auto_`.
std::string_view continuation_note(AgentLanguage language) {
    switch (language) {
        case AgentLanguage::en_us:
            return "[System note: your reply above was cut off by a technical problem; the caller "
                   "has already heard all of it. Continue the reply exactly where it stopped, "
                   "without repeating anything from it and without mentioning the interruption.]";
        case AgentLanguage::it_it:
            return "[Nota di sistema: la tua risposta qui sopra si è interrotta per un problema "
                   "tecnico; il chiamante l'ha già sentita tutta. Continua la risposta esattamente "
                   "da dove si è fermata, senza ripeterne nulla e senza menzionare l'interruzione.]";
        case AgentLanguage::es_es:
            return "[Nota del sistema: tu respuesta anterior se ha interrumpido por un problema "
                   "técnico; quien llama ya la ha oído entera. Continúa la respuesta exactamente "
                   "donde se quedó, sin repetir nada de ella y sin mencionar la interrupción.]";
        case AgentLanguage::ro_ro:
        case AgentLanguage::auto_:
            break;
    }
    return "[Notă de sistem: răspunsul tău de mai sus s-a întrerupt din cauza unei probleme "
           "tehnice; clientul l-a auzit deja în întregime. Continuă răspunsul exact de unde a "
           "rămas, fără să repeți nimic din el și fără să pomenești întreruperea.]";
}

// Starts at the chain's current position. On its last link the provider's own stream is returned
// directly, and a refused request is this operation's error. Otherwise the stream is returned
// before any provider has accepted, and failures arrive as its final item.
Task<LlmStream> chat_stream(std::shared_ptr<Chain<LlmProvider>> chain, LlmRequest request) {
    auto active = chain->position();
    if (active.index + 1 >= chain->size()) {
        request.model = active.config.model;
        co_return co_await active.client->chat_stream(std::move(request));
    }
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded_stream<LlmItem>(ex, std::numeric_limits<std::size_t>::max());
    auto sink = std::make_shared<ReplySink>(std::move(tx));
    auto drive = drive_llm(std::move(request), std::move(chain), std::move(sink));
    // The handler logs whatever escapes the task. The task owns the sink, so its end also ends the
    // caller's stream, possibly without `Done`.
    asio::co_spawn(ex, std::move(drive), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            logger().error("răspuns: sarcina de citire s-a oprit: {}", ex.what());
        } catch (...) {
            logger().error("răspuns: sarcina de citire s-a oprit");
        }
    });
    co_return std::move(rx);
}

}  // namespace vortell::providers
