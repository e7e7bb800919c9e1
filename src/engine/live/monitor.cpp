#include "engine/live/monitor.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/util.h"
#include "engine/audio/sample_queue.h"
#include "engine/live/ticked_task.h"

namespace vortell::engine::monitor {

namespace {

std::uint32_t pack(std::int16_t caller, std::int16_t agent) {
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(caller)) |
           (static_cast<std::uint32_t>(static_cast<std::uint16_t>(agent)) << 16);
}

// The tap of one telephone call; owned by its session, used on its strand only.
class Tap final : public MonitorTap {
public:
    Tap(std::shared_ptr<MonitorHub> hub, std::shared_ptr<Channel> channel)
        : hub_(std::move(hub)), channel_(std::move(channel)) {}

    ~Tap() override {
        if (!ended_) channel_->finish(models::CallStatus::hangup);
        hub_->detach(channel_->call_id(), channel_.get());
    }

    bool listening() const override { return channel_->listening(); }

    void emit(std::span<const std::int16_t> caller, std::size_t count) override {
        PairRing* ring = channel_->ring();
        // Pairs the ring cannot take are lost to the listeners; the agent audio they carry goes
        // all the same, so both sides stay in step.
        const bool queued = ring != nullptr && ring->try_push_with(count, [&, i = std::size_t{0}](std::span<std::uint32_t> out) mutable {
            for (std::uint32_t& pair : out) {
                const std::int16_t left = i < caller.size() ? caller[i] : 0;
                const std::int16_t right = agent_.empty() ? 0 : agent_.pop();
                pair = pack(left, right);
                ++i;
            }
        });
        if (!queued) {
            for (std::size_t i = 0; i < count && !agent_.empty(); ++i) (void)agent_.pop();
        }
    }

    void agent_heard(std::span<const std::int16_t> samples) override {
        const std::size_t room = kAgentQueueMax - std::min(kAgentQueueMax, agent_.size());
        // The queue grows (doubling) only past the most it ever held, so steady audio allocates nothing.
        agent_.push(samples.first(std::min(room, samples.size())));
    }

    std::size_t agent_queued() const override { return agent_.size(); }
    void drop_agent() override { agent_.clear(); }

    void ended(models::CallStatus status) override {
        if (ended_) return;
        ended_ = true;
        channel_->finish(status);
    }

private:
    std::shared_ptr<MonitorHub> hub_;
    std::shared_ptr<Channel> channel_;
    audio::SampleQueue agent_;
    bool ended_ = false;
};

boost::asio::awaitable<void> drain_loop(std::shared_ptr<Channel> channel, runtime::Clock& clock) {
    for (;;) {
        co_await clock.sleep_for(kDrainPeriod);
        bool more = false;
        try {
            more = channel->drain();
        } catch (const std::exception& e) {
            logger().error("motor: apelul {} (ascultare live): golirea a aruncat: {}; ascultătorii sunt opriți",
                           channel->call_id(), e.what());
            channel->abandon();
        }
        if (!more) co_return;
    }
}

}  // namespace

// ---- Channel ------------------------------------------------------------------------------------

void Channel::broadcast(const Frame& frame) {
    std::lock_guard lock(mu_);
    broadcast_locked(frame);
}

void Channel::broadcast_locked(const Frame& frame) {
    std::erase_if(subs_, [&](Sub& s) {
        if (s.tx.is_closed()) return true;
        // A full queue skips this frame for this listener only; the end of the call always goes.
        if (frame.kind != Frame::Kind::ended && s.queued->load(std::memory_order_acquire) >= kListenerQueue) {
            return false;
        }
        s.queued->fetch_add(1, std::memory_order_acq_rel);
        if (!s.tx.send(frame)) return true;
        return false;
    });
    listening_.store(!subs_.empty());
}

bool Channel::add(std::uint64_t id, runtime::Sender<Frame> tx, std::shared_ptr<std::atomic<std::size_t>> queued) {
    {
        std::lock_guard lock(mu_);
        // A call that has ended would never tell this listener so.
        if (closed_) return false;
        if (!ring_) {
            ring_ = std::make_unique<PairRing>(kRingPairs);
            ring_ptr_.store(ring_.get(), std::memory_order_release);
        }
        subs_.push_back(Sub{id, std::move(tx), std::move(queued)});
        listening_.store(true);
        if (draining_) return true;
        draining_ = true;
        // Pairs left from an earlier listener are stale by now.
        ring_->discard();
    }
    // The drainer starts once the channel is let go: its drains take it.
    if (auto frames = frames_.lock()) {
        // Woken by the clock each frame, on the runtime (a drain locks and allocates); it ends
        // once `drain` says so (nobody listens, or the end went out). One the clock drops (a drain
        // held up past its bound by a starved machine, say) leaves the channel draining with
        // nobody to drain it: the listeners would hear nothing more, nor the call's end.
        run_on_ticks(*frames, ex_, clock_, 0, fmt::format("apelul {} (ascultare live)", call_id_), {},
                     [] { return true; }, [channel = shared_from_this()] { return channel->drain(); },
                     [channel = shared_from_this()] { channel->drain_on_timer(); });
    } else {
        boost::asio::co_spawn(ex_, drain_loop(shared_from_this(), clock_), boost::asio::detached);
    }
    return true;
}

void Channel::drain_on_timer() {
    logger().warn("motor: apelul {} (ascultare live): golirea continuă pe un temporizator", call_id_);
    boost::asio::co_spawn(ex_, drain_loop(shared_from_this(), clock_), boost::asio::detached);
}

void Channel::abandon() {
    std::lock_guard lock(mu_);
    closed_ = true;
    end_.reset();
    draining_ = false;
    close_locked();
}

void Channel::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [id](const Sub& s) { return s.id == id; });
    listening_.store(!subs_.empty());
}

void Channel::finish(models::CallStatus status) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (draining_) {
        end_ = status;  // after what the ring holds
        return;
    }
    broadcast_locked(Frame{Frame::Kind::ended, nullptr, status});
    close_locked();
}

void Channel::close_locked() {
    std::vector<Sub> dropped;
    dropped.swap(subs_);
    listening_.store(false);
    // Each listener's queue ends after what it holds once its sender is gone.
}

bool Channel::drain() {
    // Only the drainer reads the ring, and only one drainer runs at a time.
    PairRing* ring = ring_ptr_.load(std::memory_order_acquire);
    std::lock_guard lock(mu_);
    while (ring != nullptr && !ring->empty()) {
        auto bytes = std::make_shared<std::string>();
        bytes->resize(std::min(ring->size(), kFramePairs) * 4);
        char* out = bytes->data();
        ring->read(kFramePairs, [&](std::span<const std::uint32_t> pairs) {
            for (std::uint32_t p : pairs) {
                out[0] = static_cast<char>(p & 0xff);
                out[1] = static_cast<char>((p >> 8) & 0xff);
                out[2] = static_cast<char>((p >> 16) & 0xff);
                out[3] = static_cast<char>(p >> 24);
                out += 4;
            }
        });
        broadcast_locked(Frame{Frame::Kind::audio, std::move(bytes), models::CallStatus::live});
    }
    if (end_) {
        broadcast_locked(Frame{Frame::Kind::ended, nullptr, *end_});
        end_.reset();
        close_locked();
    }
    if (subs_.empty()) {
        draining_ = false;
        listening_.store(false);
        return false;
    }
    return true;
}

// ---- Subscription -------------------------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<Channel> channel, std::uint64_t id, runtime::Receiver<Frame> rx,
                           std::shared_ptr<std::atomic<std::size_t>> queued)
    : channel_(std::move(channel)), id_(id), rx_(std::move(rx)), queued_(std::move(queued)) {}

runtime::Outcome<Frame> Subscription::try_next() {
    auto got = rx_.try_receive();
    if (got) queued_->fetch_sub(1, std::memory_order_acq_rel);
    return got;
}

Subscription::~Subscription() { channel_->remove(id_); }

const std::string& Subscription::call_id() const { return channel_->call_id(); }

boost::asio::awaitable<runtime::Outcome<Frame>> Subscription::next() {
    auto got = co_await rx_.receive();
    if (got) queued_->fetch_sub(1, std::memory_order_acq_rel);
    co_return got;
}

// ---- MonitorHub ---------------------------------------------------------------------------------

MonitorHub::MonitorHub(boost::asio::any_io_executor ex, runtime::Clock* clock, std::weak_ptr<FrameClock> frames)
    : ex_(std::move(ex)), clock_(clock ? *clock : runtime::system_clock()), frames_(std::move(frames)) {}

std::shared_ptr<MonitorHub> MonitorHub::create(boost::asio::any_io_executor ex, runtime::Clock* clock,
                                               const std::shared_ptr<FrameClock>& frames) {
    return std::shared_ptr<MonitorHub>(new MonitorHub(std::move(ex), clock, frames));
}

std::unique_ptr<MonitorTap> MonitorHub::tap(const std::string& call_id) {
    auto channel = std::make_shared<Channel>(call_id, ex_, clock_, frames_);
    {
        std::lock_guard lock(channels_mu_);
        channels_[call_id] = channel;
    }
    return std::make_unique<Tap>(shared_from_this(), std::move(channel));
}

std::optional<std::string> MonitorHub::issue_token(const std::string& call_id) {
    {
        std::lock_guard lock(channels_mu_);
        if (!channels_.contains(call_id)) return std::nullopt;
    }
    std::string token = util::new_uuid();
    std::erase(token, '-');
    token += util::short_id();
    const auto now = clock_.now();
    std::lock_guard lock(tokens_mu_);
    std::erase_if(tokens_, [&](const auto& entry) { return now - entry.second.at >= kTokenLife; });
    tokens_.emplace(token, Issued{call_id, now});
    return token;
}

std::unique_ptr<Subscription> MonitorHub::subscribe(std::string_view token) {
    std::optional<Issued> issued;
    {
        std::lock_guard lock(tokens_mu_);
        if (auto it = tokens_.find(std::string(token)); it != tokens_.end()) {
            issued = std::move(it->second);
            tokens_.erase(it);
        }
    }
    if (!issued || clock_.now() - issued->at >= kTokenLife) return nullptr;
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(channels_mu_);
        auto it = channels_.find(issued->call_id);
        if (it == channels_.end()) return nullptr;
        channel = it->second;
    }
    auto [tx, rx] = runtime::channel<Frame>(ex_);
    auto queued = std::make_shared<std::atomic<std::size_t>>(0);
    const std::uint64_t id = next_id_.fetch_add(1);
    if (!channel->add(id, std::move(tx), queued)) return nullptr;  // the call has just ended
    return std::make_unique<Subscription>(std::move(channel), id, std::move(rx), std::move(queued));
}

void MonitorHub::detach(const std::string& call_id, const Channel* channel) {
    {
        std::lock_guard lock(channels_mu_);
        if (auto it = channels_.find(call_id); it != channels_.end() && it->second.get() == channel) channels_.erase(it);
    }
    std::lock_guard lock(tokens_mu_);
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second.call_id == call_id; });
}

std::size_t MonitorHub::channels() const {
    std::lock_guard lock(channels_mu_);
    return channels_.size();
}

std::size_t MonitorHub::tokens() const {
    std::lock_guard lock(tokens_mu_);
    return tokens_.size();
}

}  // namespace vortell::engine::monitor
