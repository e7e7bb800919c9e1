#include "engine/live/live_feed.h"

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/i18n.h"
#include "engine/audio/spsc_ring.h"
#include "platform/runtime/channel.h"

namespace vortell::engine {

namespace asio = boost::asio;
using providers::Task;
using providers::Transcript;

namespace {

constexpr i18n::Text kNotWhole{
    "Transcrierea în flux nu a primit toată replica.",
    "The live transcription didn't receive the whole turn.",
    "La trascrizione in streaming non ha ricevuto tutta la battuta.",
    "La transcripción en streaming no ha recibido toda la intervención.",
};
constexpr i18n::Text kGone{
    "Transcrierea în flux s-a oprit înainte de text.",
    "The live transcription stopped before any text.",
    "La trascrizione in streaming si è fermata prima del testo.",
    "La transcripción en streaming se ha detenido antes del texto.",
};

using Reply = runtime::Sender<Result<Transcript>>;

struct Command {
    enum class Kind : std::uint8_t { finish, discard };
    Kind kind = Kind::finish;
    std::uint64_t at = 0;  // the ring position the turn ends at
    bool lost = false;     // a slice of the turn did not fit in the ring
    Reply reply;           // `finish` only
};

}  // namespace

struct LiveFeed::State {
    State(std::shared_ptr<providers::LiveStt> s, asio::any_io_executor e, runtime::Clock& c)
        : stream(std::move(s)), ex(std::move(e)), clock(c), ring(kRingSamples) {}

    std::shared_ptr<providers::LiveStt> stream;  // the drainer's alone once it runs
    const asio::any_io_executor ex;
    runtime::Clock& clock;
    audio::SampleRing ring;
    // The drainer is active (or about to be): the session need not wake it.
    std::atomic<bool> awake{false};
    // The feed is gone: the clock's job passes on what is queued, then lets the stream go.
    std::atomic<bool> closing{false};
    bool lost = false;  // session strand only: a slice of the open turn was lost

    std::mutex mu;
    std::deque<Command> commands;  // GUARDED_BY(mu)
};

namespace {

asio::awaitable<void> relay(Task<Transcript> op, Reply reply) {
    auto got = co_await std::move(op);
    reply.send(std::move(got));
}

// Passes the queued audio and commands to the stream, in order. True when there was anything.
// Unless it `may_wait`, it leaves the rest for its next drain when the commands' lock is taken
// (the session queueing one): a frame clock's lane never waits for it.
bool drain(LiveFeed::State& s, bool may_wait = true) {
    bool worked = false;
    for (;;) {
        std::optional<Command> command;
        {
            std::unique_lock lock(s.mu, std::defer_lock);
            if (may_wait) {
                lock.lock();
            } else if (!lock.try_lock()) {
                return worked;
            }
            if (!s.commands.empty()) {
                command = std::move(s.commands.front());
                s.commands.pop_front();
            }
        }
        // The audio up to the command (all of it when there is none); a command's position was
        // taken after its audio was pushed, so that audio is in the ring.
        const std::uint64_t until = command ? command->at : std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t due = until - std::min(until, s.ring.consumed());
        if (s.ring.read(static_cast<std::size_t>(std::min<std::uint64_t>(due, s.ring.capacity())),
                        [&](std::span<const std::int16_t> piece) { s.stream->audio(piece); }) > 0) {
            worked = true;
        }
        if (!command) return worked;
        worked = true;
        if (command->kind == Command::Kind::discard) {
            s.stream->discard();
        } else if (command->lost) {
            // What the stream heard of this turn has a hole: throw it away there.
            s.stream->discard();
            command->reply.send(fail(ErrorCode::network, i18n::Phrase(kNotWhole)));
        } else {
            asio::co_spawn(s.ex, relay(s.stream->finish(), std::move(command->reply)), asio::detached);
        }
    }
}

asio::awaitable<void> drain_loop(std::shared_ptr<LiveFeed::State> s, runtime::Receiver<char> wakes) {
    using runtime::Errc;
    bool active = false;
    int empty = 0;
    for (;;) {
        const auto deadline = active ? s->clock.now() + LiveFeed::kDrainPeriod : runtime::Clock::time_point::max();
        auto got = co_await wakes.receive_until(deadline);
        const bool closed = !got && got.error().code == Errc::closed;
        if (!got && !closed && got.error().code != Errc::timed_out) break;  // cancelled: the runtime stops
        const bool worked = drain(*s);
        if (closed) break;  // the feed is gone and its last commands passed on
        if (got || worked) {
            active = true;
            empty = 0;
            continue;
        }
        if (!active || ++empty < LiveFeed::kIdleDrains) continue;
        // Going to sleep: a slice pushed before the session could see `awake` cleared is picked
        // up here (the fences pair with the session's in `audio`).
        s->awake.store(false, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!s->ring.empty()) {
            s->awake.store(true, std::memory_order_seq_cst);
            empty = 0;
            continue;
        }
        active = false;
    }
    s->stream.reset();
}

Task<Transcript> await_reply(runtime::Receiver<Result<Transcript>> rx) {
    auto got = co_await rx.receive();
    if (got) co_return std::move(*got);
    co_return fail(ErrorCode::network, i18n::Phrase(kGone));
}

}  // namespace

LiveFeed::LiveFeed(std::shared_ptr<providers::LiveStt> stream, asio::any_io_executor executor, runtime::Clock& clock,
                   FrameClock* frames, unsigned lane, FrameClock::Fault on_fault, std::string owner)
    : s_(std::make_shared<State>(std::move(stream), executor, clock)) {
    if (frames != nullptr) {
        on_clock_ = true;
        // The job holds the state, not the feed: it outlives the feed by the last pass.
        auto job = [s = s_] {
            const bool closing = s->closing.load(std::memory_order_acquire);
            drain(*s, closing);
            if (!closing) return true;
            s->stream.reset();
            return false;
        };
        // Never cancelled: the job ends itself once the feed is gone and its last pass is done.
        auto registration =
            frames->every_tick(FrameClock::Phase::drain, std::move(job), std::move(on_fault), lane, std::move(owner));
        registration.release();
        return;
    }
    auto [tx, rx] = runtime::channel<char>(executor, clock);
    wake_ = std::move(tx);
    asio::co_spawn(executor, drain_loop(s_, std::move(rx)), asio::detached);
}

// The drainer's channel closes with the last sender (or the clock's job sees `closing`): it
// passes on what is queued and ends.
LiveFeed::~LiveFeed() { s_->closing.store(true, std::memory_order_release); }

void LiveFeed::wake() {
    if (on_clock_) return;  // the clock's next tick drains it
    s_->awake.store(true, std::memory_order_seq_cst);
    wake_.send(0);
}

void LiveFeed::audio(std::span<const std::int16_t> samples) {
    if (samples.empty()) return;
    if (!s_->ring.try_push(samples)) s_->lost = true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!s_->awake.load(std::memory_order_relaxed)) wake();
}

Task<Transcript> LiveFeed::finish() {
    auto [tx, rx] = runtime::channel<Result<Transcript>>(s_->ex, s_->clock);
    {
        std::lock_guard lock(s_->mu);
        s_->commands.push_back(Command{Command::Kind::finish, s_->ring.written(), std::exchange(s_->lost, false), std::move(tx)});
    }
    wake();
    return await_reply(std::move(rx));
}

void LiveFeed::discard() {
    {
        std::lock_guard lock(s_->mu);
        s_->commands.push_back(Command{Command::Kind::discard, s_->ring.written(), std::exchange(s_->lost, false), {}});
    }
    wake();
}

}  // namespace vortell::engine
