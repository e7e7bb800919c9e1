// The live monitor hub: the owner listens to a telephone call in progress.
//
// Every telephone call opens a tap at session start (`MonitorHub::tap`); the tap pairs the
// caller's frames with the agent audio the caller has heard into one 16 kHz stereo stream
// (caller left, agent right) and broadcasts it to the call's listeners. A listener gets in with a
// one-time token: "call_monitor_listen" asks `issue_token`, the page opens "/local/monitor" with it
// and the socket calls `subscribe`.
//
// Nothing is done for a call nobody listens to (`MonitorTap::listening`, an atomic read on the
// session's hot path). While someone listens, the session's frame path only packs (caller, agent)
// pairs into the channel's lock-free ring, sized when the first listener arrived; a drainer of the
// channel, a task on the runtime, takes them every 20 ms, builds the frames and broadcasts them:
// woken by the engine's frame clock (ticked_task.h; no timer of its own), or without one on a
// timer of its own. So the session never locks, allocates or wakes anyone per frame; the monitor
// hears the call about 20 ms later. A ring the drainer cannot keep up with drops pairs (the
// listeners lose audio, the call loses nothing).
//
// A listener's queue holds at most `kListenerQueue` frames: past that a frame is skipped for that
// listener only, so a slow page loses audio and never delays the call. The audio bytes of one
// frame are shared by every listener. The end of the call reaches listeners after the audio
// already in the ring; from then on the channel refuses new listeners.
//
// Locks: the channel map, the token map and each channel's listener list have their own mutex;
// no operation holds two of them at once, and none is held across an await, nor while a channel's
// drainer starts (its drains take the channel's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/audio/spsc_ring.h"
#include "engine/live/frame_clock.h"
#include "engine/common/hooks.h"
#include "models/call_enums.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"

namespace vortell::engine::monitor {

inline constexpr std::size_t kListenerQueue = 100;          // frames per listener
inline constexpr std::size_t kAgentQueueMax = 1'920'000;    // samples: 120 s of heard agent audio
inline constexpr std::chrono::seconds kTokenLife{30};
inline constexpr std::size_t kRingPairs = 16384;            // about 1 s of pairs between two drains
inline constexpr std::size_t kFramePairs = 320;             // pairs per frame sent: 20 ms
inline constexpr std::chrono::milliseconds kDrainPeriod{20};

struct Frame {
    enum class Kind : std::uint8_t { audio, clear, ended };
    Kind kind = Kind::audio;
    // `audio`: (caller, agent) pairs of 16-bit little-endian samples.
    std::shared_ptr<const std::string> audio;
    models::CallStatus status = models::CallStatus::hangup;  // `ended`
};

class Channel;

// One listener's view of a call; dropping it unsubscribes.
class Subscription {
public:
    Subscription(std::shared_ptr<Channel> channel, std::uint64_t id, runtime::Receiver<Frame> rx,
                 std::shared_ptr<std::atomic<std::size_t>> queued);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    const std::string& call_id() const;
    // The next frame; `closed` after the call's last frame. A cancelled wait consumes nothing.
    boost::asio::awaitable<runtime::Outcome<Frame>> next();
    // A frame already queued: `empty` when none is, `closed` after the last.
    runtime::Outcome<Frame> try_next();

private:
    std::shared_ptr<Channel> channel_;
    std::uint64_t id_;
    runtime::Receiver<Frame> rx_;
    std::shared_ptr<std::atomic<std::size_t>> queued_;
};

class MonitorHub final : public MonitorHubPort, public std::enable_shared_from_this<MonitorHub> {
public:
    // Listener queues park on `ex`'s context; token ages follow `clock` (none: the system clock);
    // the channels' drainers run on `ex`, woken by `frames` (none: on timers of their own).
    static std::shared_ptr<MonitorHub> create(boost::asio::any_io_executor ex, runtime::Clock* clock = nullptr,
                                              const std::shared_ptr<FrameClock>& frames = nullptr);

    // The tap of a telephone call; it replaces any channel of the same call id.
    std::unique_ptr<MonitorTap> tap(const std::string& call_id) override;
    // A 40-character token for a call that has a tap; none otherwise (ended, or a test). Tokens
    // 30 s old or more are purged here.
    std::optional<std::string> issue_token(const std::string& call_id);
    // Uses the token up whatever the outcome; none when it is unknown, 30 s old or its call has
    // no tap any more.
    std::unique_ptr<Subscription> subscribe(std::string_view token);

    std::size_t channels() const;
    std::size_t tokens() const;

    // The tap of `channel` went away: the call leaves the hub (unless a newer channel took its
    // place) with every token issued for it.
    void detach(const std::string& call_id, const Channel* channel);

private:
    MonitorHub(boost::asio::any_io_executor ex, runtime::Clock* clock, std::weak_ptr<FrameClock> frames);

    boost::asio::any_io_executor ex_;
    runtime::Clock& clock_;
    std::weak_ptr<FrameClock> frames_;  // weak: the clock's jobs hold the channels
    std::atomic<std::uint64_t> next_id_{1};

    mutable std::mutex channels_mu_;
    std::unordered_map<std::string, std::shared_ptr<Channel>> channels_;  // GUARDED_BY(channels_mu_)

    struct Issued {
        std::string call_id;
        runtime::Clock::time_point at;
    };
    mutable std::mutex tokens_mu_;
    std::unordered_map<std::string, Issued> tokens_;  // GUARDED_BY(tokens_mu_)
};

// (caller, agent) sample pairs on their way from the session to the channel's drainer, each
// packed as the caller's 16 bits then the agent's.
using PairRing = audio::SpscRing<std::uint32_t>;

// One call's listeners. Shared by the hub, the tap, the subscriptions and the drainer.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    Channel(std::string call_id, boost::asio::any_io_executor ex, runtime::Clock& clock,
            std::weak_ptr<FrameClock> frames = {})
        : call_id_(std::move(call_id)), ex_(std::move(ex)), clock_(clock), frames_(std::move(frames)) {}

    const std::string& call_id() const { return call_id_; }
    bool listening() const { return listening_.load(std::memory_order_acquire); }
    // The session's side of the pairs; set (for good) before `listening` is first seen true.
    PairRing* ring() const { return ring_ptr_.load(std::memory_order_acquire); }
    // Queues the frame for every listener with room; a listener whose page is gone is removed.
    void broadcast(const Frame& frame);

    // False (and nothing added) once the call has ended.
    bool add(std::uint64_t id, runtime::Sender<Frame> tx, std::shared_ptr<std::atomic<std::size_t>> queued);
    void remove(std::uint64_t id);
    // The call ended with `status`: no new listener from now on; the listeners get what the ring
    // holds, then `Ended`, then their queues end. Only the first call counts.
    void finish(models::CallStatus status);

    // One pass of the drainer: the ring's pairs as frames to every listener, and the end when it
    // is due. False when the drainer stops (nobody listens, or the call's end went out).
    bool drain();
    // The drainer the frame clock dropped has returned: drains go on on a timer of their own.
    void drain_on_timer();
    // A drain failed: the listeners' queues end after what they hold, and nobody new may listen.
    void abandon();

private:
    struct Sub {
        std::uint64_t id;
        runtime::Sender<Frame> tx;
        std::shared_ptr<std::atomic<std::size_t>> queued;
    };
    // REQUIRES: mu_ is held.
    void broadcast_locked(const Frame& frame);
    void close_locked();

    const std::string call_id_;
    const boost::asio::any_io_executor ex_;
    runtime::Clock& clock_;
    const std::weak_ptr<FrameClock> frames_;
    std::unique_ptr<PairRing> ring_;           // made by the first listener, under mu_
    std::atomic<PairRing*> ring_ptr_{nullptr};
    std::mutex mu_;
    std::vector<Sub> subs_;  // GUARDED_BY(mu_)
    bool draining_ = false;  // GUARDED_BY(mu_) a drainer runs
    bool closed_ = false;    // GUARDED_BY(mu_) the call ended
    std::optional<models::CallStatus> end_;  // GUARDED_BY(mu_) the end the drainer still owes
    std::atomic<bool> listening_{false};
};

}  // namespace vortell::engine::monitor
