// The live monitor hub: the owner listens to a telephone call in progress.
//
// Every telephone call opens a tap at session start (`MonitorHub::tap`); the tap pairs the
// caller's frames with the agent audio the caller has heard into one 16 kHz stereo stream
// (caller left, agent right) and broadcasts it to the call's listeners. A listener gets in with a
// one-time token: "call_monitor_listen" asks `issue_token`, the page opens "/local/monitor" with it
// and the socket calls `subscribe`.
//
// Frames are built only while someone listens (`MonitorTap::listening`, an atomic read on the
// session's hot path). A listener's queue holds at most `kListenerQueue` frames: past that a frame
// is skipped for that listener only, so a slow page loses audio and never delays the call. The
// audio bytes of one frame are shared by every listener.
//
// Locks: the channel map, the token map and each channel's listener list have their own mutex;
// no operation holds two of them at once, and none is held across an await.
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

#include "engine/hooks.h"
#include "models/call_enums.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"

namespace vortell::engine::monitor {

inline constexpr std::size_t kListenerQueue = 100;          // frames per listener
inline constexpr std::size_t kAgentQueueMax = 1'920'000;    // samples: 120 s of heard agent audio
inline constexpr std::chrono::seconds kTokenLife{30};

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
    // Listener queues park on `ex`'s context; token ages follow `clock` (none: the system clock).
    static std::shared_ptr<MonitorHub> create(boost::asio::any_io_executor ex, runtime::Clock* clock = nullptr);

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
    MonitorHub(boost::asio::any_io_executor ex, runtime::Clock* clock);

    boost::asio::any_io_executor ex_;
    runtime::Clock& clock_;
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

// One call's listeners. Shared by the hub, the tap and the subscriptions.
class Channel {
public:
    explicit Channel(std::string call_id) : call_id_(std::move(call_id)) {}

    const std::string& call_id() const { return call_id_; }
    bool listening() const { return listening_.load(std::memory_order_acquire); }
    // Queues the frame for every listener with room; a listener whose page is gone is removed.
    void broadcast(const Frame& frame);

    void add(std::uint64_t id, runtime::Sender<Frame> tx, std::shared_ptr<std::atomic<std::size_t>> queued);
    void remove(std::uint64_t id);
    // Every listener's queue ends after what it holds.
    void close_all();

private:
    struct Sub {
        std::uint64_t id;
        runtime::Sender<Frame> tx;
        std::shared_ptr<std::atomic<std::size_t>> queued;
    };
    const std::string call_id_;
    std::mutex mu_;
    std::vector<Sub> subs_;  // GUARDED_BY(mu_)
    std::atomic<bool> listening_{false};
};

}  // namespace vortell::engine::monitor
