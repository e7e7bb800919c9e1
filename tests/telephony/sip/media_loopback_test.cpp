// The media of a call against real peers on loopback: a raw UDP socket playing the caller, and
// sipp echoing our RTP back. These run in real time, on two CPUs that other work may starve: what
// must arrive is awaited (`kEventually`), a pace is bounded from below by the clock's own
// deadlines (a packet never leaves before its instant) and from above by the time the threads
// that carry the packets could run (thread_times.h): the media's own thread, as in the
// application, and the one that receives them.
#include "telephony/sip/media.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <signal.h>
#include <spawn.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/audio/audio_support.h"
#include "engine/audio/resampler.h"
#include "telephony/sip/frame_codec.h"
#include "telephony/sip/media_support.h"
#include "telephony/sip/rtp.h"
#include "thread_times.h"
#include "wait.h"

extern char** environ;

namespace vortell::telephony::sip {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using testing::event_payload;
using testing::local;
using testing::packet;
using testing::RecordingSink;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;
using vortell::test::kEventually;
using vortell::test::RunWindow;
using vortell::test::this_thread_tid;

// A caller's RTP socket: plain blocking calls with a receive deadline.
class Peer {
public:
    Peer() : socket_(io_, local(0)) {}

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    void send(const Bytes& datagram, const udp::endpoint& to) { socket_.send_to(asio::buffer(datagram), to); }

    // The next datagram within `timeout`, or nothing. Without a timeout: one that must come.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = kEventually) {
        timeval tv{};
        tv.tv_sec = timeout.count() / 1000;
        tv.tv_usec = (timeout.count() % 1000) * 1000;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The plain call: Asio's blocking receive would wait again after the deadline.
        Bytes buf(2048);
        const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    // Drops what has queued up so far.
    void drain() {
        while (receive(1ms)) {
        }
    }

private:
    asio::io_context io_;
    udp::socket socket_;
};

class MediaLoopback : public ::testing::Test {
protected:
    // The media run on a thread of their own, as on a media thread of the application: its wait
    // for a CPU is what holds their packets up.
    MediaLoopback() {
        std::atomic<pid_t> tid{0};
        media_thread_ = std::thread([this, &tid] {
            tid = this_thread_tid();
            tid.notify_one();
            media_io_.run();
        });
        tid.wait(0);
        media_tid_ = tid.load();
    }
    ~MediaLoopback() override {
        if (media) media->stop();
        media.reset();
        // The stopped paths' last handlers run, then the thread has nothing left to do.
        media_work_.reset();
        const auto until = Clock::now() + kEventually;
        while (!media_io_.stopped() && Clock::now() < until) std::this_thread::sleep_for(1ms);
        media_io_.stop();
        media_thread_.join();
    }

    std::shared_ptr<Media> start(const MediaParams& params) {
        udp::socket socket(media_io_, local(0));
        port = socket.local_endpoint().port();
        media = Media::start(std::move(socket), params, sink);
        return media;
    }

    static MediaParams pcmu_to(const udp::endpoint& remote) {
        MediaParams p;
        p.remote = remote;
        p.te_offered = true;
        p.te_pt = 101;
        p.codec = Codec::pcmu;
        p.pt = 0;
        return p;
    }

    asio::io_context media_io_;
    asio::executor_work_guard<asio::io_context::executor_type> media_work_{media_io_.get_executor()};
    std::thread media_thread_;
    pid_t media_tid_ = 0;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<Media> media;
    std::uint16_t port = 0;
};

// A tone at 16 kHz with the given peak.
Samples tone(std::size_t n, double hz, double peak) { return engine::audio::test::sine(hz, peak / 32767, 16000, n); }

TEST_F(MediaLoopback, RawPeerSeesA20msStreamAndIsHeard) {
    Peer caller;
    // The media's thread, which sends, and this one, which times the arrivals.
    const auto window = RunWindow::of_threads({media_tid_, this_thread_tid()});
    const auto started = Clock::now();
    start(pcmu_to(caller.endpoint()));

    // The stream: one 172-byte packet every 20 ms, consecutive numbers, marker on the first.
    std::vector<rtp::RtpPacket> got;
    std::vector<Bytes> raw;
    std::vector<Clock::time_point> at;
    while (raw.size() < 26) {
        auto d = caller.receive();
        ASSERT_TRUE(d) << "no packet after " << raw.size();
        raw.push_back(std::move(*d));
        at.push_back(Clock::now());
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto p = rtp::parse(raw[i]);
        ASSERT_TRUE(p);
        ASSERT_EQ(raw[i].size(), 172u);
        EXPECT_EQ(p->payload_type, 0);
        EXPECT_EQ(p->marker, i == 0);
        if (i > 0) {
            EXPECT_EQ(p->seq, static_cast<std::uint16_t>(got.back().seq + 1));
            EXPECT_EQ(p->timestamp, got.back().timestamp + 160);
            EXPECT_EQ(p->ssrc, got.back().ssrc);
        }
        got.push_back(*p);
    }
    // 25 intervals of 20 ms. The first packet leaves at once and the second at the next instant
    // of the 20 ms grid, after the start: the last one cannot leave before 24 frames after that.
    // Later than that only by what a wake-up is late, and by the waits for a CPU of the thread
    // that sends them and of the one that times them.
    EXPECT_GE(at.back() - started, 24 * 20ms) << "faster than the clock";
    const auto waited = window.waited();
    EXPECT_LE(at.back() - at[1], 24 * 20ms + 120ms + waited)
        << "slower than the clock; the threads waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
        << " ms for a CPU";
    // Every packet sent is in the send clock's lateness record.
    EXPECT_GE(media->clock_stats().packets, 26u);

    // The agent speaks: 100 ms of tone goes out, then silence again, and the drain is reported.
    media->push(tone(1600, 440, 8000));
    EXPECT_GT(media->queued_ms(), 0);
    ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.drained_locked() == 1; }, kEventually));
    EXPECT_EQ(media->queued_ms(), 0);

    // The caller speaks, out of order, with a digit and foreign packets in between.
    const auto to = local(port);
    std::vector<Bytes> payloads;
    for (int i = 0; i < 3; ++i) {
        Bytes b(160);
        for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * (i + 3));
        payloads.push_back(b);
    }
    caller.send(packet(0, 100, 16000, 0x77, payloads[0]), to);
    caller.send(packet(0, 102, 16320, 0x77, payloads[2]), to);
    caller.send(packet(8, 103, 16480, 0x77, Bytes(160, 0x55)), to);  // PCMA was never agreed
    caller.send(Bytes{0x00, 0x01, 0x02}, to);                          // not RTP at all
    caller.send(packet(101, 104, 17000, 0x77, event_payload(7, false, 160)), to);
    caller.send(packet(101, 105, 17000, 0x77, event_payload(7, false, 320)), to);
    caller.send(packet(101, 106, 17000, 0x77, event_payload(7, true, 480)), to);
    caller.send(packet(0, 101, 16160, 0x77, payloads[1]), to);
    ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.frame_count_locked() == 3 && s.digit_count_locked() == 1; },
                           kEventually));
    EXPECT_EQ(sink->digits(), "7");
    FrameDecoder dec(Codec::pcmu);
    engine::audio::Resampler up(8000, 16000);
    Samples want;
    for (const auto& p : payloads) {
        Samples pcm(160);
        dec.decode(p, pcm);
        up.process_into(pcm, want);
    }
    EXPECT_EQ(sink->audio(), want);
}

// A caller whose phone falls silent (no packets): the session keeps getting 20 ms of silence on
// the media's clock (the exact rule is RecvPathTest's) until the caller's packets come again.
TEST_F(MediaLoopback, ASilentPhonesGapIsFilledOnTheMediasClock) {
    Peer caller;
    start(pcmu_to(caller.endpoint()));
    const auto to = local(port);
    // Each gap frame is owed 20 ms after the one before, counted from the caller's last audio,
    // which is heard after it was sent: the tenth cannot come sooner than 200 ms after the send.
    const auto sent = Clock::now();
    for (std::uint16_t s = 1; s <= 3; ++s) caller.send(packet(0, s, 160u * s, 0x42, Bytes(160, 0x10)), to);
    ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.frame_count_locked() == 3; }, kEventually));
    ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.gap_frame_count_locked() >= 10; }, kEventually));
    EXPECT_GE(Clock::now() - sent, 10 * 20ms) << "no faster than the clock";
    // The caller speaks again: its audio is heard as before.
    caller.send(packet(0, 4, 640, 0x42, Bytes(160, 0x10)), to);
    ASSERT_TRUE(sink->wait([](const RecordingSink& r) { return r.frame_count_locked() == 4; }, kEventually));
}

// Media that stalled (the process stopped, the laptop asleep) does not send every frame it missed
// when it runs again: a few owed packets go out, the timestamps skip the rest and the marker bit
// starts the stream anew. What the caller sent meanwhile, waiting in the socket, is not heard.
TEST_F(MediaLoopback, AStalledSendClockSkipsTheFramesItMissed) {
    Peer caller;
    start(pcmu_to(caller.endpoint()));
    std::optional<Bytes> before;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(before = caller.receive());
    // The media's thread held for 1.5 s: its timer cannot run meanwhile.
    constexpr auto kStall = 1500ms;
    auto held = std::make_shared<std::latch>(2);
    const auto until = Clock::now() + kStall;
    asio::post(media_io_, [held, until] {
        held->arrive_and_wait();
        std::this_thread::sleep_until(until);
    });
    held->arrive_and_wait();
    // The caller talks during the stall: 400 ms of its audio waits in the socket.
    const auto to = local(port);
    for (std::uint16_t q = 1; q <= 20; ++q) caller.send(packet(0, q, 160u * q, 0x42, Bytes(160, 0x10)), to);
    // The last packet sent before the stall, then the stream after it: at least 300 ms of it, as
    // this thread reads it (it may itself be kept from a CPU for a while).
    std::vector<rtp::RtpPacket> got;
    while (auto d = caller.receive(1ms)) before = std::move(d);
    got.push_back(*rtp::parse(*before));
    while (Clock::now() < until + 300ms || got.size() < 2) {
        auto d = caller.receive(Clock::now() < until + 300ms ? 100ms : kEventually);
        if (!d) continue;
        auto p = rtp::parse(*d);
        ASSERT_TRUE(p);
        got.push_back(*p);
    }
    const auto read_until = Clock::now();
    std::size_t jumps = 0;
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, static_cast<std::uint16_t>(got[i - 1].seq + 1));
        const std::uint32_t step = got[i].timestamp - got[i - 1].timestamp;
        if (step == 160) continue;
        ++jumps;
        EXPECT_TRUE(got[i].marker);
        EXPECT_GE(step, 160u * 40) << "the frames missed in a 1.5 s stall, less the few sent";
    }
    EXPECT_EQ(jumps, 1u);
    // The stream after the stall for as long as it was read (300 ms, or longer when this thread was
    // late) and the owed packets still sent (half a second's): without the skip, all 75 frames of
    // the stall came too.
    const auto read_frames = static_cast<std::size_t>((read_until - until) / 20ms);
    EXPECT_LE(got.size(), 1u + read_frames + 25u + 3u);
    // What waited in the socket was never heard (the stall was filled with silence); the caller's
    // next packets are (but perhaps the first: the receive under way when the stall ended may
    // have held a stale one, so it is dropped whatever it brings).
    EXPECT_EQ(sink->frames().size(), 0u);
    EXPECT_GE(sink->gap_frames(), 70u);
    for (std::uint16_t q = 21; q <= 22; ++q) caller.send(packet(0, q, 160u * q, 0x42, Bytes(160, 0x10)), to);
    ASSERT_TRUE(sink->wait([](const RecordingSink& r) { return r.frame_count_locked() >= 1; }, kEventually));
}

TEST_F(MediaLoopback, LatchesOntoARunFromAnotherAddressButNotOntoAForgedPacket) {
    Peer nat;     // where the caller's media really comes from
    Peer forger;  // a stray sender
    // The SDP named an address that never answers (a private address behind NAT, say).
    Peer unused;
    const auto signalled = unused.endpoint();
    start(pcmu_to(signalled));
    const auto to = local(port);

    // One forged packet first: not adopted, and nothing goes to the forger.
    forger.send(packet(0, 9000, 0, 0x99, Bytes(160, 0xFF)), to);
    // A run of three from the real source: adopted, and our stream follows it.
    for (std::uint16_t s = 1; s <= 3; ++s) nat.send(packet(0, s, 160u * s, 0x42, Bytes(160, 0xFF)), to);
    ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.frame_count_locked() >= 1; }, kEventually));
    ASSERT_TRUE(nat.receive()) << "the stream did not move to the caller's real address";
    // Now a forged run cannot take it while the source lives. The socket hands the packets over
    // in order: once the real source's next one is heard, the forged ones have been judged.
    for (std::uint16_t s = 9001; s <= 9004; ++s) forger.send(packet(0, s, 0, 0x99, Bytes(160, 0xFF)), to);
    nat.send(packet(0, 4, 640, 0x42, Bytes(160, 0xFF)), to);
    ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.frame_count_locked() >= 2; }, kEventually));
    nat.drain();
    EXPECT_TRUE(nat.receive());
    EXPECT_FALSE(forger.receive(100ms));
    EXPECT_EQ(sink->frames().size(), 2u);  // the forged packets were never heard
}

TEST_F(MediaLoopback, ReInviteMovesTheDestinationOnlyBeforeLatching) {
    Peer first, second;
    start(pcmu_to(first.endpoint()));
    ASSERT_TRUE(first.receive());
    auto moved = pcmu_to(second.endpoint());
    moved.codec = Codec::g722;
    moved.pt = 9;
    media->update(moved);
    const auto d = second.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(rtp::parse(*d)->payload_type, 9);
    // The caller's audio arrives from the second address: latched; a re-INVITE back to the
    // first no longer moves the stream.
    second.send(packet(9, 1, 0, 5, Bytes(160, 0)), local(port));
    ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.frame_count_locked() == 1; }, kEventually));
    media->update(pcmu_to(first.endpoint()));
    // Applied once the stream to the second address is in the first offer's codec.
    auto in_pcmu = [&] {
        while (const auto next = second.receive()) {
            if (rtp::parse(*next)->payload_type == 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(in_pcmu());
    first.drain();  // what it got before the stream moved
    EXPECT_FALSE(first.receive(100ms));
}

// ---- against sipp -----------------------------------------------------------------------------

// A free even UDP port whose neighbour +2 is free too (sipp echoes on both).
std::uint16_t free_media_port() {
    asio::io_context io;
    for (int attempt = 0; attempt < 50; ++attempt) {
        udp::socket a(io, local(0));
        const std::uint16_t p = a.local_endpoint().port() & ~1;
        boost::system::error_code ec1, ec2;
        udp::socket b(io), c(io);
        b.open(udp::v4());
        c.open(udp::v4());
        a.close();
        b.bind(local(p), ec1);
        c.bind(local(static_cast<std::uint16_t>(p + 2)), ec2);
        if (!ec1 && !ec2) return p;
    }
    return 0;
}

// sipp as a UAS that echoes every RTP datagram back to its sender; killed at the end.
class SippEcho {
public:
    explicit SippEcho(std::uint16_t media_port) {
        const std::string mp = std::to_string(media_port);
        const std::string sip_port = std::to_string(free_media_port() + 1);
        std::vector<std::string> args = {"sipp", "-sn", "uas", "-rtp_echo", "-mi", "127.0.0.1", "-mp", mp,
                                         "-i",   "127.0.0.1", "-p", sip_port, "-nostdin", "-timeout", "20s"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "sipp", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SippEcho() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

TEST_F(MediaLoopback, SippEchoReturnsWhatWeSend) {
    const std::uint16_t mp = free_media_port();
    ASSERT_NE(mp, 0);
    SippEcho sipp(mp);
    ASSERT_TRUE(sipp.started()) << "sipp (Debian sip-tester) is missing: run scripts/bootstrap";
    // Wait until it echoes.
    {
        Peer probe;
        const bool echoing = vortell::test::eventually([&] {
            probe.send(packet(0, 1, 0, 1, Bytes(4, 0)), local(mp));
            return probe.receive(50ms).has_value();
        });
        ASSERT_TRUE(echoing) << "sipp does not echo";
    }

    start(pcmu_to(local(mp)));
    // Our stream comes back as the caller's: silence first, then the tone we queue.
    ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.frame_count_locked() >= 5; }, kEventually));
    const auto before = sink->frames().size();
    // The echo's path: sent on the media's thread, echoed by one of sipp's echo threads (all of its
    // threads but the first, which speaks SIP), heard on the media's thread, awaited on this one.
    std::vector<RunWindow::Thread> path = {{::getpid(), media_tid_}, {::getpid(), this_thread_tid()}};
    for (const pid_t tid : vortell::test::threads_of(sipp.pid())) {
        if (tid != sipp.pid()) path.push_back({sipp.pid(), tid});
    }
    const RunWindow window(path);
    const auto sending = RunWindow::of_threads({media_tid_});
    const auto t0 = Clock::now();
    media->push(tone(8000, 440, 8000));  // 500 ms
    ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.drained_locked() == 1; }, kEventually));
    // The tone's 25 packets leave 20 ms apart from the next instant on: not sooner than 460 ms,
    // less what the send clock was late when the tone came (the packets it owed then go back to
    // back), which is what its thread waited for a CPU.
    EXPECT_GE(Clock::now() - t0 + sending.waited(), 24 * 20ms - 20ms) << "sent faster than the clock";
    ASSERT_TRUE(sink->wait([&](const RecordingSink& s) { return s.frame_count_locked() >= before + 30; }, kEventually));
    // 30 frames came back at the pace we sent them, 20 ms each: late only by what the threads on
    // the echo's path waited for a CPU.
    const auto waited = window.waited();
    EXPECT_LE(Clock::now() - t0, 1200ms + waited)
        << "the threads waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
        << " ms for a CPU";

    // Every returned frame is 320 samples at 16 kHz; the tone is in there at its level.
    const auto frames = sink->frames();
    int peak = 0;
    for (std::size_t i = before; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].size(), 320u);
        for (auto s : frames[i]) peak = std::max(peak, std::abs(int{s}));
    }
    EXPECT_GT(peak, 7000);
    EXPECT_LT(peak, 9000);
}

}  // namespace
}  // namespace vortell::telephony::sip
