#include "telephony/sip/media.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/ostream.h>

#include "core/log.h"
#include "telephony/sip/media_paths.h"

namespace vortell::telephony::sip {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr Clock::duration kFrame = std::chrono::milliseconds(kFrameMs);

// The send deadlines of a media thread's calls fall on a few shared instants: kSendSlots slots
// 1.25 ms apart in each 20 ms, the calls of a thread taking them in turn. The timers of a slot
// then come due together and the thread wakes once for them all (the runtime pops every ready
// timer in one pass), 800 times a second instead of 50 times per call; the calls of a slot (ten
// per thread at 300 calls) are sent one after another, about 15 µs each, well within a
// millisecond of their deadline.
constexpr std::size_t kSendSlots = 16;

// Received packets are only stored when they arrive, and decoded and handed to the session right
// after the sends of the next slot instant, a share of them at each instant: a phone sends when
// its own clock says, and at a few hundred calls many phones' packets arrive in one burst;
// decoding them all there held the sends that fell due behind it for one to two milliseconds.
// Stored, the work of a burst spreads over the next few instants (at most `kDecodeBudget` of the
// thread's time after each), in the order the packets came, and the caller's audio waits a few
// milliseconds (how long is counted, and logged when the call ends). A call's own send instant
// also decodes what it holds, so nothing waits longer than a frame; a call whose store fills
// before (a peer sending faster than 20 ms frames) is decoded at once.
constexpr std::size_t kHeldPackets = 6;
constexpr Clock::duration kDecodeBudget = std::chrono::microseconds(400);
// Packets a late wake-up still sends back to back: half a second, which a busy machine can be
// late by; the rest of a longer stall (a stopped process) is skipped.
constexpr Clock::rep kCatchUpFrames = 25;
// A send clock this late was stalled: what the phone sent meanwhile is dropped, not heard.
constexpr Clock::duration kStaleAfter = std::chrono::seconds(1);
// After the instant's sends, which the timers of the instant come first for.
constexpr Clock::duration kDecodeAfter = std::chrono::microseconds(50);

// The latest instant of `slot` at or before `t`, on the grid every media thread shares.
Clock::time_point slot_at_or_before(Clock::time_point t, std::size_t slot) {
    static const Clock::time_point epoch = Clock::now();
    const auto offset = kFrame * static_cast<Clock::rep>(slot) / static_cast<Clock::rep>(kSendSlots);
    const auto since = t - (epoch + offset);
    auto periods = since / kFrame;
    if (since < Clock::duration::zero() && since % kFrame != Clock::duration::zero()) --periods;
    return epoch + offset + periods * kFrame;
}

// The first send instant of any slot after `t`.
Clock::time_point next_instant_after(Clock::time_point t) {
    constexpr Clock::duration kInstant = kFrame / static_cast<Clock::rep>(kSendSlots);
    auto at = slot_at_or_before(t, 0);
    while (at <= t) at += kInstant;
    return at;
}

// A call holding received packets, waiting for its turn to decode them.
class HeldPackets {
public:
    virtual ~HeldPackets() = default;
    virtual void decode_held() = 0;
};

// What a media context's calls share: the send slots, handed out in turn (one counter per
// context: calls alternate between the media threads, and a single counter would give each
// thread only half the slots), one strand (a media context runs on one thread, so its calls never
// ran side by side anyway; on the one strand they may reach each other's held packets), and the
// queue of calls whose received packets wait to be decoded.
class MediaContext final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit MediaContext(asio::execution_context& context) : service(context) { waiting_.reserve(512); }
    std::size_t next_slot() { return next_.fetch_add(1, std::memory_order_relaxed) % kSendSlots; }
    // The strand, made over `ex` (an executor of this context) by the first call.
    asio::strand<asio::any_io_executor> strand(const asio::any_io_executor& ex) {
        std::lock_guard lock(mu_);
        if (!strand_) {
            strand_.emplace(asio::make_strand(ex));
            timer_.emplace(*strand_);
        }
        return *strand_;
    }

    // On the strand: `call` holds packets now; they are decoded after the next instant's sends.
    void wait(std::shared_ptr<HeldPackets> call) {
        waiting_.push_back(std::move(call));
        if (armed_) return;
        armed_ = true;
        timer_->expires_at(next_instant_after(Clock::now()) + kDecodeAfter);
        timer_->async_wait([this](boost::system::error_code ec) { on_timer(ec); });
    }

private:
    // Before any service is destroyed: the timer and the strand belong to services of the same
    // context, which may go first.
    void shutdown() override {
        waiting_.clear();
        timer_.reset();
        std::lock_guard lock(mu_);
        strand_.reset();
    }

    void on_timer(boost::system::error_code ec) {
        armed_ = false;
        if (ec) return;
        const auto until = Clock::now() + kDecodeBudget;
        std::size_t done = 0;
        while (done < waiting_.size() && Clock::now() < until) waiting_[done++]->decode_held();
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
        if (!waiting_.empty()) {
            armed_ = true;
            timer_->expires_at(next_instant_after(Clock::now()) + kDecodeAfter);
            timer_->async_wait([this](boost::system::error_code e) { on_timer(e); });
        }
    }

    std::atomic<std::size_t> next_{0};
    std::mutex mu_;
    std::optional<asio::strand<asio::any_io_executor>> strand_;  // GUARDED_BY(mu_) until made
    std::optional<asio::steady_timer> timer_;
    std::vector<std::shared_ptr<HeldPackets>> waiting_;  // the strand's
    bool armed_ = false;                                 // the strand's
};

// Stands in for a missing sink, so the paths never check for one.
class DiscardSink final : public MediaSink {
public:
    void on_caller_audio(std::span<const std::int16_t>) override {}
    void on_digit(char) override {}
    void on_playback_drained() override {}
};

class MediaImpl final : public Media, public HeldPackets, public std::enable_shared_from_this<MediaImpl> {
public:
    MediaImpl(udp::socket socket, const MediaParams& params, std::shared_ptr<MediaSink> sink)
        : context_(asio::use_service<MediaContext>(asio::query(socket.get_executor(), asio::execution::context))),
          strand_(context_.strand(socket.get_executor())),
          socket_(std::move(socket)),
          timer_(strand_),
          sink_(std::move(sink)),
          params_(params),
          dest_(params.remote),
          send_(params.codec, SendPath::random_start()),
          recv_(params.remote),
          slot_(context_.next_slot()),
          codec_(params.codec) {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);  // a full send buffer drops the packet, never stalls the clock
        const auto local = socket_.local_endpoint(ec);
        port_ = ec ? 0 : local.port();
    }

    void begin() {
        asio::post(strand_, [self = shared_from_this()] {
            // The first packet leaves at once; from the second on, the call keeps its slot.
            self->next_tick_ = Clock::now();
            self->on_timer({});
            self->receive();
        });
    }

    void push(std::span<const std::int16_t> samples) override { out_.push(samples); }

    void clear() override { out_.clear(); }

    void update(const MediaParams& params) override {
        asio::post(strand_, [self = shared_from_this(), params] { self->apply(params); });
    }

    std::int64_t queued_ms() const override {
        // Both queues in 16 kHz samples: the ring holds 16 kHz audio, the send queue the codec's.
        const std::uint64_t per_sample = 16000 / audio_rate_hz(codec_.load(std::memory_order_relaxed));
        const std::uint64_t samples = out_.pending() + per_sample * send_queued_.load(std::memory_order_relaxed);
        return static_cast<std::int64_t>(samples * 1000 / 16000);
    }

    std::uint16_t local_port() const override { return port_.load(std::memory_order_relaxed); }

    SendClockStats clock_stats() const override {
        SendClockStats out;
        for (std::size_t i = 0; i < out.late.size(); ++i) out.late[i] = late_[i].load(std::memory_order_relaxed);
        for (auto n : out.late) out.packets += n;
        out.max_late_us = max_late_us_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < out.held.size(); ++i) out.held[i] = held_us_[i].load(std::memory_order_relaxed);
        out.max_held_us = max_held_us_.load(std::memory_order_relaxed);
        return out;
    }

    void stop() override {
        if (stop_requested_.exchange(true)) return;
        asio::post(strand_, [self = shared_from_this()] {
            self->stopped_ = true;
            self->timer_.cancel();
            boost::system::error_code ec;
            self->socket_.close(ec);
            self->port_ = 0;
            self->sink_.reset();
        });
    }

private:
    // ---- on the strand ----

    void on_timer(boost::system::error_code) {
        if (stopped_) return;

        // Absolute deadlines: a late wake-up sends every packet it owes, back to back, up to
        // `kCatchUpFrames` of them. After a longer stall (the process stopped, a laptop asleep) the
        // older ones are skipped: sending them all would take work in proportion to the stall and
        // reach the phone as a burst of stale audio.
        const auto now = Clock::now();
        if (stalled(now)) drop_stale();
        if (in_slot_ && now - next_tick_ >= kCatchUpFrames * kFrame) {
            const auto skipped = (now - next_tick_) / kFrame + 1 - kCatchUpFrames;
            send_.skip(static_cast<std::uint32_t>(std::min<Clock::rep>(skipped, 1 << 24)));
            next_tick_ += skipped * kFrame;
        }
        while (next_tick_ <= now) {
            note_lateness(now - next_tick_);
            send_one();
            next_tick_ += kFrame;
            if (!in_slot_) {
                next_tick_ = slot_at_or_before(next_tick_, slot_);  // never later than 20 ms after the first
                in_slot_ = true;
            }
        }
        take_held();
        recv_.on_tick(now, *sink_);  // silence for a caller whose phone has gone quiet
        arm(next_tick_);
    }

    void arm(Clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->on_timer(ec); });
    }

    using Histogram = std::array<std::atomic<std::uint64_t>, SendClockStats::kLateBoundsUs.size() + 1>;
    // Only this strand writes them: plain load and store, no read-modify-write.
    static void note(Histogram& hist, std::atomic<std::int64_t>& max, Clock::duration d) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
        const auto& bounds = SendClockStats::kLateBoundsUs;
        const auto bucket = static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), us) - bounds.begin());
        hist[bucket].store(hist[bucket].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (us > max.load(std::memory_order_relaxed)) max.store(us, std::memory_order_relaxed);
    }
    void note_lateness(Clock::duration late) { note(late_, max_late_us_, late); }

    // Whether the send clock has missed its deadline by `kStaleAfter`: the process was stopped
    // or the machine asleep, not merely busy.
    bool stalled(Clock::time_point now) const { return in_slot_ && now - next_tick_ >= kStaleAfter; }

    // What the phone sent during a stall waits in the socket, oldest first (the kernel keeps the
    // first seconds of it and drops the rest): heard now, seconds late, it would be taken for the
    // caller talking over the agent. It goes unheard; the stall reaches the session as silence.
    void drop_stale() {
        held_count_ = 0;
        // The receive under way may already hold one of them (read before this ran): it goes too,
        // or at worst the caller's first packet after the stall.
        drop_receive_ = true;
        for (int i = 0; i < 4096 && ::recv(socket_.native_handle(), nullptr, 0, MSG_DONTWAIT) >= 0; ++i) {
        }
    }

    void send_one() {
        const SendPath::Tick t = send_.tick(out_, params_.pt);
        send_queued_.store(send_.queued(), std::memory_order_relaxed);
        boost::system::error_code ec;
        socket_.send_to(asio::buffer(t.datagram.data(), t.datagram.size()), dest_, 0, ec);  // errors: next tick
        if (t.drained) sink_->on_playback_drained();
    }

    void receive() {
        socket_.async_receive_from(
            asio::buffer(rx_), rx_from_,
            asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                self->on_receive(ec, n);
            }));
    }

    void on_receive(boost::system::error_code ec, std::size_t n) {
        if (stopped_ || !socket_.is_open()) return;
        if (!ec && stalled(Clock::now())) {
            drop_stale();
            drop_receive_ = false;
        } else if (!ec && drop_receive_) {
            drop_receive_ = false;
        } else if (!ec) {  // receive errors are ignored
            // Copied out, not received in place: the store empties between a receive's start and
            // its end, so the place a receive was given may not be the next one by then.
            HeldPacket& got = held_[held_count_];
            std::copy_n(rx_.begin(), n, got.bytes.begin());
            got.size = n;
            got.from = rx_from_;
            got.at = Clock::now();
            if (++held_count_ == held_.size()) {
                take_held();
            } else if (held_count_ == 1) {
                context_.wait(shared_from_this());
            }
        }
        receive();
    }

    void decode_held() override {
        if (!stopped_) take_held();
    }

    // Decodes the stored packets in their order of arrival, each at the time it came.
    void take_held() {
        const auto now = held_count_ > 0 ? Clock::now() : Clock::time_point{};
        for (std::size_t i = 0; i < held_count_; ++i) {
            const HeldPacket& p = held_[i];
            note(held_us_, max_held_us_, now - p.at);
            const auto adopted = recv_.on_datagram(std::span(p.bytes.data(), p.size), p.from, p.at, params_, *sink_);
            if (adopted && *adopted != dest_) {
                static auto& log = log::get("sip");
                log.debug("sip: RTP simetric, destinația devine {}", fmt::streamed(*adopted));
                dest_ = *adopted;
            }
        }
        held_count_ = 0;
    }

    void apply(const MediaParams& params) {
        if (stopped_) return;
        params_ = params;
        if (params.codec != send_.codec()) {
            send_.set_codec(params.codec, out_);
            send_queued_.store(0, std::memory_order_relaxed);
            codec_.store(params.codec, std::memory_order_relaxed);
        }
        recv_.set_signalled(params.remote);
        // Once the caller's packets have shown where it really is, SDP no longer moves the media.
        if (!recv_.latched()) dest_ = params.remote;
    }

    MediaContext& context_;
    asio::strand<asio::any_io_executor> strand_;  // the context's, shared by its calls
    udp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<MediaSink> sink_;  // reset on stop
    MediaParams params_;
    udp::endpoint dest_;
    OutgoingAudio out_;
    SendPath send_;
    RecvPath recv_;
    struct HeldPacket {
        std::array<std::uint8_t, rtp::kMaxDatagram> bytes{};
        std::size_t size = 0;
        udp::endpoint from;
        Clock::time_point at{};
    };
    std::array<std::uint8_t, rtp::kMaxDatagram> rx_{};
    udp::endpoint rx_from_;
    std::array<HeldPacket, kHeldPackets> held_{};  // never full between receives: full, it is decoded
    std::size_t held_count_ = 0;
    Clock::time_point next_tick_{};
    const std::size_t slot_;
    bool in_slot_ = false;
    bool drop_receive_ = false;  // the receive under way ends in a packet from before a stall
    bool stopped_ = false;

    // Read from other threads.
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::size_t> send_queued_{0};
    std::atomic<Codec> codec_;
    std::atomic<std::uint16_t> port_{0};
    Histogram late_{}, held_us_{};
    std::atomic<std::int64_t> max_late_us_{0}, max_held_us_{0};
};

}  // namespace

std::shared_ptr<Media> Media::start(udp::socket socket, const MediaParams& params, std::shared_ptr<MediaSink> sink) {
    if (!sink) sink = std::make_shared<DiscardSink>();
    auto media = std::make_shared<MediaImpl>(std::move(socket), params, std::move(sink));
    media->begin();
    return media;
}

}  // namespace vortell::telephony::sip
