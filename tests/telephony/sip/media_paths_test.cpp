#include "telephony/sip/media_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "engine/audio/g711.h"
#include "telephony/sip/g722.h"
#include "telephony/sip/media_support.h"

namespace vortell::telephony::sip {
namespace {

using namespace std::chrono_literals;
using testing::event_payload;
using testing::local;
using testing::packet;
using testing::RecordingSink;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

const SendPath::Start kStart{0x11223344, 1000, 5000};

// ---- SendPath ---------------------------------------------------------------------------------

TEST(SendPath, SilenceEveryTickWithSequenceTimestampAndMarker) {
    for (const Codec codec : {Codec::pcmu, Codec::pcma, Codec::g722}) {
        SCOPED_TRACE(rtp_name(codec));
        OutgoingAudio out;
        SendPath send(codec, kStart);
        std::optional<rtp::RtpPacket> prev;
        for (int i = 0; i < 3; ++i) {
            const auto t = send.tick(out, payload_type(codec));
            EXPECT_FALSE(t.drained);
            ASSERT_EQ(t.datagram.size(), 172u);
            const Bytes copy(t.datagram.begin(), t.datagram.end());
            auto p = rtp::parse(copy);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->payload_type, payload_type(codec));
            EXPECT_EQ(p->ssrc, kStart.ssrc);
            EXPECT_EQ(p->seq, kStart.seq + i);
            EXPECT_EQ(p->timestamp, kStart.timestamp + 160u * static_cast<unsigned>(i));
            EXPECT_EQ(p->marker, i == 0);
            if (codec != Codec::g722) {
                const std::uint8_t silence = codec == Codec::pcmu ? 0xFF : 0xD5;
                EXPECT_TRUE(std::all_of(p->payload.begin(), p->payload.end(), [&](auto b) { return b == silence; }));
            }
        }
    }
    // Sequence and timestamp wrap.
    OutgoingAudio out;
    SendPath send(Codec::pcmu, {1, 65535, 0xFFFFFF60});
    send.tick(out, 0);
    const auto t = send.tick(out, 0);
    const Bytes copy(t.datagram.begin(), t.datagram.end());
    EXPECT_EQ(rtp::parse(copy)->seq, 0);
    EXPECT_EQ(rtp::parse(copy)->timestamp, 0u);
}

// Ticks a stalled clock skipped: the timestamp moves on by them, the sequence does not, and the
// next packet alone carries the marker; audio queued before the stall is still sent.
TEST(SendPath, SkippedTicksMoveTheTimestampAndMarkTheNextPacket) {
    OutgoingAudio out;
    SendPath send(Codec::pcmu, kStart);
    send.tick(out, 0);
    out.push(std::vector<std::int16_t>(320, 8000));  // 20 ms at 16 kHz
    send.skip(0);
    send.skip(40);
    std::vector<Bytes> sent;
    for (int i = 0; i < 2; ++i) {
        const auto t = send.tick(out, 0);
        sent.emplace_back(t.datagram.begin(), t.datagram.end());
    }
    std::vector<rtp::RtpPacket> got;
    for (const Bytes& d : sent) got.push_back(*rtp::parse(d));
    EXPECT_EQ(got[0].seq, kStart.seq + 1);
    EXPECT_EQ(got[0].timestamp, kStart.timestamp + 160u * 41);
    EXPECT_TRUE(got[0].marker);
    EXPECT_FALSE(std::all_of(got[0].payload.begin(), got[0].payload.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(got[1].seq, kStart.seq + 2);
    EXPECT_EQ(got[1].timestamp, kStart.timestamp + 160u * 42);
    EXPECT_FALSE(got[1].marker);
}

TEST(SendPath, RandomStartKeepsTheSequenceInFifteenBits) {
    for (int i = 0; i < 50; ++i) EXPECT_LT(SendPath::random_start().seq, 32768);
}

TEST(SendPath, G722FramesAre320SamplesIn160Bytes) {
    OutgoingAudio out;
    SendPath send(Codec::g722, kStart);
    const Samples pcm = testing::noise(640 + 100, 4);
    out.push(pcm);
    g722::Encoder reference;
    const Bytes want = reference.encode(pcm);
    Bytes got;
    int drained_at = -1;
    for (int i = 0; i < 4; ++i) {
        const auto t = send.tick(out, 9);
        if (t.drained) drained_at = i;
        got.insert(got.end(), t.datagram.begin() + 12, t.datagram.end());
    }
    // Three frames of audio (the last one 100 samples, then silence); the drain comes with it.
    EXPECT_EQ(drained_at, 2);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 320, got.begin()));
    EXPECT_EQ(send.queued(), 0u);
}

TEST(SendPath, G711ResamplesTheAgentsAudioAndPadsWithSilence) {
    OutgoingAudio out;
    SendPath send(Codec::pcmu, kStart);
    const Samples pcm = testing::noise(200, 8);
    out.push(pcm);
    const auto t = send.tick(out, 0);
    // 200 samples at 16 kHz are 100 at 8 kHz: one packet whose last 60 samples are silence, and
    // the queue drained with it.
    EXPECT_TRUE(t.drained);
    engine::audio::Resampler reference(16000, 8000);
    const Samples down = reference.process(pcm);
    ASSERT_EQ(down.size(), 100u);
    for (std::size_t i = 0; i < 160; ++i) {
        const std::uint8_t want = i < down.size() ? engine::audio::mulaw_encode(down[i]) : 0xFF;
        ASSERT_EQ(t.datagram[12 + i], want) << i;
    }
    EXPECT_FALSE(send.tick(out, 0).drained);  // once per drain
}

TEST(SendPath, ClearDropsQueuedAudioAndStillReportsTheDrain) {
    OutgoingAudio out;
    SendPath send(Codec::g722, kStart);
    out.push(Samples(3200, 1000));
    EXPECT_FALSE(send.tick(out, 9).drained);
    EXPECT_EQ(send.queued(), 3200u - 320u);
    out.clear();
    EXPECT_EQ(out.pending(), 0u);
    const auto t = send.tick(out, 9);
    EXPECT_TRUE(t.drained);  // armed stays set across the clear
    EXPECT_EQ(send.queued(), 0u);
    // Audio pushed after the clear is kept.
    out.push(Samples(100, 7));
    out.clear();
    out.push(Samples(640, 9));
    send.tick(out, 9);
    EXPECT_EQ(send.queued(), 320u);
}

TEST(SendPath, CodecSwitchTakesEffectAtTheNextTick) {
    OutgoingAudio out;
    SendPath send(Codec::pcmu, kStart);
    send.tick(out, 0);
    out.push(Samples(1600, 500));
    send.set_codec(Codec::g722, out);
    EXPECT_EQ(out.pending(), 0u);  // queued audio of the old rate is gone
    const auto t = send.tick(out, 9);
    const Bytes copy(t.datagram.begin(), t.datagram.end());
    const auto p = rtp::parse(copy);
    EXPECT_EQ(p->payload_type, 9);
    EXPECT_EQ(p->seq, kStart.seq + 1);
    EXPECT_EQ(p->timestamp, kStart.timestamp + 160);
    EXPECT_FALSE(p->marker);
    g722::Encoder fresh;
    const Bytes silence = fresh.encode(Samples(320, 0));
    EXPECT_TRUE(std::equal(silence.begin(), silence.end(), p->payload.begin()));
}

// ---- Latch ------------------------------------------------------------------------------------

TEST(Latch, LearningWindow) {
    using T = std::chrono::steady_clock::time_point;
    const T t0{};
    const auto sdp = local(4000), nat = local(5000), other = local(6000), forged = local(7000);
    // Another machine: neither the SDP's address nor the source's IP.
    const testing::Endpoint stranger(boost::asio::ip::make_address("127.0.0.2"), 7000);
    struct Step {
        testing::Endpoint from;
        std::uint16_t seq;
        std::chrono::milliseconds at;
        bool accept;
        bool adopted;
        std::uint32_t ssrc = 1;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the signalled address at once", {{sdp, 1, 0ms, true, true}, {sdp, 2, 20ms, true, false}}},
        {"another address after a run of three",
         {{nat, 10, 0ms, false, false}, {nat, 11, 20ms, false, false}, {nat, 12, 40ms, true, true},
          {nat, 13, 60ms, true, false}}},
        {"a single forged packet never",
         {{forged, 500, 0ms, false, false}, {sdp, 1, 10ms, true, true}, {forged, 501, 20ms, false, false}}},
        {"a broken run starts again",
         {{nat, 10, 0ms, false, false}, {nat, 11, 20ms, false, false}, {nat, 13, 40ms, false, false},
          {nat, 14, 60ms, false, false}, {nat, 15, 80ms, true, true}}},
        {"interleaved senders both need their own run",
         {{nat, 10, 0ms, false, false}, {other, 11, 10ms, false, false}, {nat, 11, 20ms, false, false},
          {other, 12, 30ms, false, false}}},
        {"others ignored while the source lives",
         {{sdp, 1, 0ms, true, true}, {nat, 1, 1000ms, false, false}, {nat, 2, 1999ms, false, false},
          {nat, 3, 2000ms, false, false}, {sdp, 2, 2001ms, true, false}, {nat, 4, 4000ms, false, false}}},
        {"after 2 s of silence a new run takes over",
         {{sdp, 1, 0ms, true, true}, {nat, 1, 2000ms, false, false}, {nat, 2, 2020ms, false, false},
          {nat, 3, 2040ms, true, true}, {sdp, 2, 2060ms, false, false}}},
        {"after 2 s of silence the signalled address at once",
         {{nat, 1, 0ms, false, false}, {nat, 2, 0ms, false, false}, {nat, 3, 0ms, true, true},
          {sdp, 9, 2500ms, true, true}, {nat, 4, 2520ms, false, false}}},
        // A phone silent while its caller listens must not hand the call to whoever sends next.
        {"after 3 s of silence a stranger's run is refused",
         {{sdp, 1, 0ms, true, true},
          {stranger, 1, 3000ms, false, false, 99},
          {stranger, 2, 3020ms, false, false, 99},
          {stranger, 3, 3040ms, false, false, 99},
          {stranger, 4, 3060ms, false, false, 99},
          {sdp, 2, 3080ms, true, false}}},
        {"after silence the call's own SSRC from a new address takes over after its run",
         {{sdp, 1, 0ms, true, true},
          {stranger, 2, 2500ms, false, false, 1},
          {stranger, 3, 2520ms, false, false, 1},
          {stranger, 4, 2540ms, true, true, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Latch latch(sdp);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            const auto v = latch.on_packet(s.from, s.seq, s.ssrc, t0 + s.at);
            EXPECT_EQ(v.accept, s.accept) << "step " << i;
            EXPECT_EQ(v.adopted, s.adopted) << "step " << i;
        }
    }
}

// ---- RecvPath ---------------------------------------------------------------------------------

class RecvPathTest : public ::testing::Test {
protected:
    using T = std::chrono::steady_clock::time_point;

    RecvPathTest() {
        params.remote = sdp;
        params.te_offered = true;
        params.te_pt = 101;
        params.codec = Codec::pcmu;
        params.pt = 0;
    }

    std::optional<testing::Endpoint> feed(const Bytes& d, testing::Endpoint from = {}, std::chrono::milliseconds at = 0ms) {
        if (from == testing::Endpoint{}) from = sdp;
        return recv.on_datagram(d, from, T{} + at, params, sink);
    }

    // What the receive path should hand over for these payloads, decoded in this order.
    Samples reference(Codec codec, const std::vector<Bytes>& payloads) {
        FrameDecoder dec(codec);
        engine::audio::Resampler res(audio_rate_hz(codec), 16000);
        Samples out;
        for (const auto& p : payloads) {
            Samples pcm(dec.samples_for(p.size()));
            dec.decode(p, pcm);
            res.process_into(pcm, out);
        }
        return out;
    }

    static Bytes payload(std::uint32_t seed, std::size_t n = 160) {
        Bytes b;
        for (auto s : testing::noise(n, seed)) b.push_back(static_cast<std::uint8_t>(s));
        return b;
    }

    const testing::Endpoint sdp = local(4000);
    MediaParams params;
    RecvPath recv{sdp};
    RecordingSink sink;
};

TEST_F(RecvPathTest, DecodesAndResamplesAudioToSixteenKilohertz) {
    std::vector<Bytes> payloads;
    for (std::uint16_t i = 0; i < 5; ++i) {
        payloads.push_back(payload(i));
        feed(packet(0, i, 160u * i, 1, payloads.back()));
    }
    EXPECT_EQ(sink.audio(), reference(Codec::pcmu, payloads));
    EXPECT_EQ(sink.frames().size(), 5u);
    EXPECT_EQ(sink.frames().back().size(), 320u);
}

// A phone that suppresses silence: after 60 ms without audio packets (comfort noise does not
// count) the session gets a 20 ms frame of silence for every 20 ms of the gap, the first time for
// the whole gap so far, until audio comes again.
TEST_F(RecvPathTest, AGapWithoutAudioIsFilledWithSilenceFrames) {
    recv.on_tick(T{}, sink);  // the call is up; nothing came yet
    recv.on_tick(T{} + 40ms, sink);
    EXPECT_EQ(sink.gap_frames(), 0u);
    recv.on_tick(T{} + 60ms, sink);
    EXPECT_EQ(sink.gap_frames(), 3u);
    feed(packet(0, 1, 0, 1, payload(1)), {}, 70ms);
    feed(packet(13, 2, 160, 1, Bytes{0}), {}, 90ms);  // comfort noise: no audio
    recv.on_tick(T{} + 80ms, sink);
    recv.on_tick(T{} + 120ms, sink);
    EXPECT_EQ(sink.gap_frames(), 3u);
    EXPECT_EQ(sink.frames().size(), 1u);
    recv.on_tick(T{} + 130ms, sink);
    EXPECT_EQ(sink.gap_frames(), 6u);
    recv.on_tick(T{} + 150ms, sink);
    recv.on_tick(T{} + 170ms, sink);
    EXPECT_EQ(sink.gap_frames(), 8u);
    const auto silence = RecvPath::gap_frame();
    EXPECT_EQ(silence.size(), 320u);
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](std::int16_t v) { return v == 0; }));
}

TEST_F(RecvPathTest, G722PayloadsGiveTwoSamplesPerByte) {
    params.codec = Codec::g722;
    params.pt = 9;
    const Bytes p = payload(3);
    feed(packet(9, 1, 0, 1, p));
    ASSERT_EQ(sink.frames().size(), 1u);
    g722::Decoder dec;
    EXPECT_EQ(sink.frames()[0], dec.decode(p));
}

TEST_F(RecvPathTest, ReordersPackets) {
    const Bytes p5 = payload(5), p6 = payload(6), p7 = payload(7);
    feed(packet(0, 5, 0, 1, p5));
    feed(packet(0, 7, 320, 1, p7));
    EXPECT_EQ(sink.frames().size(), 1u);
    feed(packet(0, 6, 160, 1, p6));
    EXPECT_EQ(sink.audio(), reference(Codec::pcmu, {p5, p6, p7}));
}

TEST_F(RecvPathTest, ForeignPacketsAreDroppedAndMoveNothing) {
    const auto stranger = local(9999);
    // Not RTP, another payload type, telephone events not offered: none of it counts, not even
    // towards a learning run.
    feed(Bytes{1, 2, 3}, stranger);
    EXPECT_FALSE(feed(packet(13, 1, 0, 1, Bytes{0}), stranger));   // comfort noise
    EXPECT_FALSE(feed(packet(8, 2, 0, 1, payload(1)), stranger));  // a codec never agreed
    params.te_offered = false;
    EXPECT_FALSE(feed(packet(101, 3, 0, 1, event_payload(5, false, 160)), stranger));
    EXPECT_TRUE(sink.frames().empty());
    EXPECT_TRUE(sink.digits().empty());
    EXPECT_FALSE(recv.latched());
    // The third packet of a real run from that address is adopted; the foreign ones did not count.
    EXPECT_FALSE(feed(packet(0, 4, 0, 1, payload(1)), stranger));
    EXPECT_FALSE(feed(packet(0, 5, 0, 1, payload(1)), stranger));
    EXPECT_EQ(feed(packet(0, 6, 0, 1, payload(1)), stranger), stranger);
    EXPECT_TRUE(recv.latched());
}

TEST_F(RecvPathTest, TelephoneEventsGiveOneDigitPerEvent) {
    std::uint16_t seq = 1;
    auto event = [&](std::uint8_t code, std::uint32_t ts, bool end, std::uint32_t ssrc = 1) {
        feed(packet(101, seq++, ts, ssrc, event_payload(code, end, 160)));
    };
    event(5, 1000, false);
    event(5, 1000, false);  // repeat
    event(5, 1000, true);   // end
    event(5, 1000, true);   // end retransmitted
    event(10, 2000, false);
    event(11, 3000, true);  // a lost start still reports
    event(12, 4000, false);
    event(16, 5000, false);  // no digit
    event(15, 5000, false, 2);
    feed(packet(101, seq++, 6000, 1, Bytes{1, 0, 0}));  // too short
    EXPECT_EQ(sink.digits(), "5*#AD");

    params.rfc4733 = false;  // DTMF mode "info"
    event(3, 7000, false);
    EXPECT_EQ(sink.digits(), "5*#AD");
    EXPECT_TRUE(sink.frames().empty());
}

TEST_F(RecvPathTest, NewSsrcRestartsTheReorderBuffer) {
    // The first leg ends with a packet still waiting for a lost one; the new leg's sequence
    // numbers start far behind, which a buffer pinned to the old stream would drop as late.
    const Bytes a1 = payload(1), a3 = payload(3), b1 = payload(11), b2 = payload(12);
    feed(packet(0, 40000, 0, 0xA, a1));
    feed(packet(0, 40002, 320, 0xA, a3));
    feed(packet(0, 100, 9000, 0xB, b1));
    feed(packet(0, 101, 9160, 0xB, b2));
    EXPECT_EQ(sink.audio(), reference(Codec::pcmu, {a1, a3, b1, b2}));
}

TEST_F(RecvPathTest, CodecChangeRebuildsTheDecoder) {
    const Bytes u = payload(1);
    feed(packet(0, 1, 0, 1, u));
    params.codec = Codec::g722;
    params.pt = 9;
    const Bytes g = payload(2);
    feed(packet(0, 2, 160, 1, payload(3)));  // the old payload type is foreign now
    feed(packet(9, 2, 160, 1, g));
    const auto frames = sink.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], g722::Decoder().decode(g));
}

TEST_F(RecvPathTest, SourceLatchingReportsAdoptions) {
    EXPECT_EQ(feed(packet(0, 1, 0, 1, payload(1))), sdp);
    EXPECT_FALSE(feed(packet(0, 2, 160, 1, payload(1))));
    const auto nat = local(5000);
    EXPECT_FALSE(feed(packet(0, 50, 0, 7, payload(1)), nat, 100ms));
    EXPECT_EQ(sink.frames().size(), 2u);
    // Silence from the source for 2 s: a run from the new address takes over.
    EXPECT_FALSE(feed(packet(0, 51, 0, 7, payload(1)), nat, 2100ms));
    EXPECT_FALSE(feed(packet(0, 52, 0, 7, payload(1)), nat, 2120ms));
    EXPECT_EQ(feed(packet(0, 53, 0, 7, payload(1)), nat, 2140ms), nat);
}

}  // namespace
}  // namespace vortell::telephony::sip
