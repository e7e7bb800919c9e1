/*
 * Carries a call's audio from its session to the listeners' queues. The session feeds heard agent
 * samples and caller frames to a tap, which interleaves them and passes each frame to its channel;
 * the channel copies the frame into every queue with room, and a subscription takes it out at the
 * other end. The hub maps call ids to channels and one-time tokens to call ids, so a listener goes
 * from token to channel to subscription. A counter shared by channel and subscription tells how
 * full each queue is.
 */
#include "engine/monitor.h"

#include <algorithm>

#include "core/util.h"

namespace vortell::engine::monitor {

namespace {

// The tap of one telephone call; owned by its session.
class Tap final : public MonitorTap {
public:
    // The tap shares ownership of the hub and the channel, so both are still there when its
    // destructor uses them.
    Tap(std::shared_ptr<MonitorHub> hub, std::shared_ptr<Channel> channel)
        : hub_(std::move(hub)), channel_(std::move(channel)) {}

    // A session that goes away without calling `ended` still gives its listeners an end, as a
    // hangup. That frame must go out before `close_all`, which empties the list the broadcast
    // walks.
    ~Tap() override {
        if (!ended_) channel_->broadcast(Frame{Frame::Kind::ended, nullptr, models::CallStatus::hangup});
        hub_->detach(channel_->call_id(), channel_.get());
        channel_->close_all();
    }

    bool listening() const override { return channel_->listening(); }

    // Writes `count` pairs of 4 bytes, so 320 pairs make 1280 bytes. Whichever side runs short is
    // filled with zeros, and caller samples past `count` are left out. The agent's samples are
    // used up as they are written. `agent_` has no lock, so calls that touch it must not overlap.
    void emit(std::span<const std::int16_t> caller, std::size_t count) override {
        auto bytes = std::make_shared<std::string>();
        bytes->resize(count * 4);
        char* out = bytes->data();
        for (std::size_t i = 0; i < count; ++i) {
            const auto left = static_cast<std::uint16_t>(i < caller.size() ? caller[i] : 0);
            std::uint16_t right = 0;
            if (!agent_.empty()) {
                right = static_cast<std::uint16_t>(agent_.front());
                agent_.pop_front();
            }
            // The low byte goes first whatever the machine's byte order: a sample of -2 is 0xFFFE
            // and is written as FE, FF.
            out[0] = static_cast<char>(left & 0xff);
            out[1] = static_cast<char>(left >> 8);
            out[2] = static_cast<char>(right & 0xff);
            out[3] = static_cast<char>(right >> 8);
            out += 4;
        }
        channel_->broadcast(Frame{Frame::Kind::audio, std::move(bytes), models::CallStatus::live});
    }

    void agent_heard(std::span<const std::int16_t> samples) override {
        // Taking the minimum first keeps the unsigned subtraction from wrapping. With 1,919,900
        // samples queued, room is 100, so a block of 320 keeps its first 100 and loses the other
        // 220.
        const std::size_t room = kAgentQueueMax - std::min(kAgentQueueMax, agent_.size());
        const std::size_t n = std::min(room, samples.size());
        agent_.insert(agent_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    }

    std::size_t agent_queued() const override { return agent_.size(); }
    void drop_agent() override { agent_.clear(); }

    void ended(models::CallStatus status) override {
        // The first status wins; the flag also stops the destructor from sending a second end.
        if (ended_) return;
        ended_ = true;
        channel_->broadcast(Frame{Frame::Kind::ended, nullptr, status});
    }

private:
    std::shared_ptr<MonitorHub> hub_;
    std::shared_ptr<Channel> channel_;
    std::deque<std::int16_t> agent_;
    bool ended_ = false;
};

}  // namespace

// ---- Channel ------------------------------------------------------------------------------------

void Channel::broadcast(const Frame& frame) {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [&](Sub& s) {
        if (s.tx.is_closed()) return true;
        // A full queue skips this frame for this listener only; the end of the call always goes.
        if (frame.kind != Frame::Kind::ended && s.queued->load(std::memory_order_acquire) >= kListenerQueue) {
            return false;
        }
        // Counted before the send, because the listener may take the frame and subtract at once;
        // the other order could take the unsigned counter below zero, and the wrapped value would
        // look like a full queue.
        s.queued->fetch_add(1, std::memory_order_acq_rel);
        if (!s.tx.send(frame)) return true;
        return false;
    });
    // Updated under the lock along with the list, so the flag goes false as soon as the last
    // listener is dropped here.
    listening_.store(!subs_.empty());
}

void Channel::add(std::uint64_t id, runtime::Sender<Frame> tx, std::shared_ptr<std::atomic<std::size_t>> queued) {
    std::lock_guard lock(mu_);
    subs_.push_back(Sub{id, std::move(tx), std::move(queued)});
    listening_.store(true);
}

void Channel::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    // Finds nothing if `broadcast` or `close_all` already dropped this listener, which is
    // harmless.
    std::erase_if(subs_, [id](const Sub& s) { return s.id == id; });
    listening_.store(!subs_.empty());
}

void Channel::close_all() {
    // Declared outside the locked block so that the senders are destroyed after `mu_` is released.
    std::vector<Sub> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(subs_);
        listening_.store(false);
    }
}

// ---- Subscription -------------------------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<Channel> channel, std::uint64_t id, runtime::Receiver<Frame> rx,
                           std::shared_ptr<std::atomic<std::size_t>> queued)
    : channel_(std::move(channel)), id_(id), rx_(std::move(rx)), queued_(std::move(queued)) {}

runtime::Outcome<Frame> Subscription::try_next() {
    auto got = rx_.try_receive();
    // Only a frame really taken frees a place: at 100 queued `broadcast` skips this listener, at
    // 99 it sends again. An empty or closed result must leave the counter alone.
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

MonitorHub::MonitorHub(boost::asio::any_io_executor ex, runtime::Clock* clock)
    : ex_(std::move(ex)), clock_(clock ? *clock : runtime::system_clock()) {}

std::shared_ptr<MonitorHub> MonitorHub::create(boost::asio::any_io_executor ex, runtime::Clock* clock) {
    // The constructor is private, so `make_shared` cannot reach it. The hub must be owned by a
    // `shared_ptr`, since `tap` calls `shared_from_this`.
    return std::shared_ptr<MonitorHub>(new MonitorHub(std::move(ex), clock));
}

std::unique_ptr<MonitorTap> MonitorHub::tap(const std::string& call_id) {
    auto channel = std::make_shared<Channel>(call_id);
    {
        std::lock_guard lock(channels_mu_);
        // A replaced channel lives on through its own tap, and its listeners stay with it rather
        // than moving to the new one.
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
    // No timer purges old tokens, so an expired one may stay in the map, and in the `tokens`
    // count, until the next issue.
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
            // Erased before its age is checked, and under the same lock as the lookup, so two
            // callers with one token cannot both get in.
            tokens_.erase(it);
        }
    }
    // A token issued at 0 s is still good at 29 s and refused at exactly 30 s.
    if (!issued || clock_.now() - issued->at >= kTokenLife) return nullptr;
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(channels_mu_);
        // Looked up again because the call may have ended since the token was issued.
        auto it = channels_.find(issued->call_id);
        if (it == channels_.end()) return nullptr;
        channel = it->second;
    }
    auto [tx, rx] = runtime::channel<Frame>(ex_);
    auto queued = std::make_shared<std::atomic<std::size_t>>(0);
    const std::uint64_t id = next_id_.fetch_add(1);
    // The counter is copied here and moved into the subscription below, so both ends work on the
    // same one. The id is what the subscription's destructor later hands to `remove`.
    channel->add(id, std::move(tx), queued);
    return std::make_unique<Subscription>(std::move(channel), id, std::move(rx), std::move(queued));
}

void MonitorHub::detach(const std::string& call_id, const Channel* channel) {
    {
        std::lock_guard lock(channels_mu_);
        // Comparing the pointer keeps an old tap, destroyed late, from removing the channel that
        // replaced its own under the same call id.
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
