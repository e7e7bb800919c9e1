/*
 * Checks RTP datagrams byte by byte, the reordering of late payloads, and the reading of DTMF
 * digits from telephone events and SIP INFO bodies. build supplies the well-formed datagrams that
 * the parse cases read back or damage in place. The Reorder cases keep one object through a row of
 * pushes, so the order of the pushes is the case itself.
 */
#include "telephony/sip/rtp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vortell::telephony::sip::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Rtp, BuildWritesTheFixedHeader) {
    const Bytes payload{0xAB, 0xCD};
    // 0x80 is version 2 with no padding, extension or sources; 0x88 is the marker bit 0x80 plus
    // payload type 8. Wider fields go out high byte first, so timestamp 160 ends in 0xA0.
    EXPECT_EQ(build(8, true, 1, 160, 0x01020304, payload),
              (Bytes{0x80, 0x88, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD}));
    // The payload type keeps only its 7 bits; no marker leaves bit 7 clear.
    EXPECT_EQ(build(0xFF, false, 0xFFFF, 0xFFFFFFFF, 0, {})[1], 0x7F);
}

TEST(Rtp, ParseReadsWhatBuildWrote) {
    const Bytes payload{1, 2, 3};
    // The sequence number, timestamp and SSRC all have their top bit set, so a sign extension
    // while the bytes are joined would show.
    const Bytes d = build(101, true, 65535, 0xDEADBEEF, 0xCAFEF00D, payload);
    auto p = parse(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload_type, 101);
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->seq, 65535);
    EXPECT_EQ(p->timestamp, 0xDEADBEEFu);
    EXPECT_EQ(p->ssrc, 0xCAFEF00Du);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), payload);
}

TEST(Rtp, ParseSkipsSourcesAndExtensionAndPadding) {
    // One contributing source, an extension of one word, then the payload 24 bytes in.
    Bytes d{0x91, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // The first byte, 0x91, is version 2 (0x80), the extension bit (0x10) and a source count of 1.
    // The payload therefore starts after 12 + 4 + 4 + 4 = 24 bytes.
    d.insert(d.end(), {9, 9, 9, 9});              // CSRC
    d.insert(d.end(), {0xBE, 0xDE, 0x00, 0x01});  // extension header: 1 word
    d.insert(d.end(), {7, 7, 7, 7});              // extension word
    d.insert(d.end(), {0x11, 0x22});
    auto p = parse(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), (Bytes{0x11, 0x22}));

    // Padding: the last byte counts itself and what precedes it.
    Bytes padded = build(0, false, 1, 1, 1, Bytes{5, 6, 0, 0, 3});
    // build has no argument for padding, so its bit is set by hand. The count 3 then removes 0, 0
    // and itself, which leaves 5 and 6.
    padded[0] |= 0x20;
    p = parse(padded);
    ASSERT_TRUE(p);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), (Bytes{5, 6}));
}

TEST(Rtp, ParseRefusesMalformedDatagrams) {
    const Bytes ok = build(0, false, 1, 1, 1, Bytes{1, 2, 3, 4});
    // Changes a copy, so ok stays intact and each row carries only its own defect.
    auto with = [&](auto change) {
        Bytes d = ok;
        change(d);
        return d;
    };
    // ok has 12 header bytes and 4 of payload. Two sources would need 12 + 8 = 20 bytes. With the
    // extension bit set, payload bytes 3 and 4 become the extension's length, 0x0304 = 772 words,
    // far past the end. A padding count of 5 would reach one byte into the header.
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"11 bytes", Bytes(ok.begin(), ok.begin() + 11)},
        {"version 1", with([](Bytes& d) { d[0] = 0x40; })},
        {"version 3", with([](Bytes& d) { d[0] = 0xC0; })},
        {"two sources, 16 bytes", with([](Bytes& d) { d[0] = 0x82; })},
        {"extension beyond the end", with([](Bytes& d) { d[0] = 0x90; })},
        {"padding count 0", with([](Bytes& d) { d[0] = 0xA0; d.back() = 0; })},
        {"padding past the header", with([](Bytes& d) { d[0] = 0xA0; d.back() = 5; })},
    };
    for (const auto& [name, d] : bad) EXPECT_FALSE(parse(d)) << name;
    // A padding count equal to the bytes after the header leaves an empty payload.
    auto p = parse(with([](Bytes& d) { d[0] = 0xA0; d.back() = 4; }));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->payload.empty());
}

// Sequences of pushes and what each delivers, with depth 3; payloads are the sequence number's
// low byte.
TEST(Rtp, ReorderCases) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> pushes;
        std::vector<std::vector<std::uint16_t>> delivered;  // one list per push
    };
    // With depth 3 the gap at 2 holds back 3, 4 and 5; a fourth waiting packet, 6, gives up on 2
    // and releases all four. Distances go round the 16-bit circle: from 40000, 7000 is 32536
    // ahead, less than half of 65536, and so a jump, while 20000 would be 45536 ahead and so
    // counts as 20000 behind, which is late.
    const Case cases[] = {
        {"in order", {1, 2, 3}, {{1}, {2}, {3}}},
        {"one swapped", {1, 3, 2}, {{1}, {}, {2, 3}}},
        {"5 7 6", {5, 7, 6}, {{5}, {}, {6, 7}}},
        {"lost packet given up after three", {1, 3, 4, 5, 6}, {{1}, {}, {}, {}, {3, 4, 5, 6}}},
        {"late and repeated dropped", {10, 9, 10, 11}, {{10}, {}, {}, {11}}},
        {"held copy kept once", {1, 3, 3, 2}, {{1}, {}, {}, {2, 3}}},
        {"jump restarts", {10, 2000, 2001}, {{10}, {2000}, {2001}}},
        {"jump drops what waits", {10, 12, 2000}, {{10}, {}, {2000}}},
        {"wraps", {65534, 65535, 0, 1}, {{65534}, {65535}, {0}, {1}}},
        {"reordered across the wrap", {65535, 1, 0}, {{65535}, {}, {0, 1}}},
        {"far behind is late", {40000, 20000}, {{40000}, {}}},
        {"half the circle ahead is a jump", {40000, 7000}, {{40000}, {7000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh object: the last sequence number of one row would make the first
        // packet of the next look late or like a jump.
        Reorder r(3);
        ASSERT_EQ(c.pushes.size(), c.delivered.size());
        for (std::size_t i = 0; i < c.pushes.size(); ++i) {
            const Bytes payload{static_cast<std::uint8_t>(c.pushes[i])};
            std::vector<std::uint16_t> got;
            for (const auto& p : r.push(c.pushes[i], payload)) got.push_back(p.at(0));
            std::vector<std::uint16_t> want;
            // Expected numbers are cut to the payload's one byte too: 2000 becomes 208.
            for (auto s : c.delivered[i]) want.push_back(static_cast<std::uint8_t>(s));
            EXPECT_EQ(got, want) << "push " << i << " (seq " << c.pushes[i] << ")";
        }
    }
}

TEST(Rtp, ReorderFlushDeliversWhatWaitsAndForgetsTheStream) {
    Reorder r(3);
    r.push(1, Bytes{1});
    r.push(4, Bytes{4});
    r.push(3, Bytes{3});
    EXPECT_EQ(r.held(), 2u);
    std::vector<std::uint8_t> out;
    // 4 arrived before 3, yet the flush hands them out by sequence number and does not wait for
    // the missing 2.
    r.flush([&](std::span<const std::uint8_t> p) { out.push_back(p[0]); });
    EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(r.held(), 0u);
    // A new stream starts anywhere, even "behind" the old one.
    EXPECT_EQ(r.push(100, Bytes{100}).size(), 1u);
    // Payloads larger than a slot are cut, never written past it.
    Reorder small(1, 4);
    small.push(1, Bytes{1});
    // Depth 1 and slots of 4 bytes: 3 waits for the missing 2, then 4 is one more than may wait,
    // so both come out and the first has been cut from 6 bytes to 4.
    small.push(3, Bytes{3, 3, 3, 3, 3, 3});
    const auto got = small.push(4, Bytes{4});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 4u);
}

TEST(Rtp, EventDigits) {
    // The position in the string is the event code: 10 is *, 11 is #, and 12 to 15 are A to D.
    const std::string all = "0123456789*#ABCD";
    for (unsigned code = 0; code < 16; ++code) EXPECT_EQ(event_digit(code), all[code]);
    EXPECT_FALSE(event_digit(16));
}

TEST(Rtp, InfoDigits) {
    struct Case {
        const char* type;
        const char* body;
        std::optional<char> digit;
    };
    // A relay body names its digit on a signal line, where a number is an event code: 11 is #, +12
    // is A, and 16 is one past the last code. A number too long for an integer gives nothing
    // instead of wrapping to some digit. In the plain dtmf type the whole body is the value.
    // Content types and the signal key match in any case.
    const Case cases[] = {
        {"application/dtmf-relay", "Signal=5\r\nDuration=160", '5'},
        {"APPLICATION/DTMF-RELAY", "signal = 11\r\n", '#'},
        {"application/dtmf-relay", "Duration=100\nSIGNAL=*\n", '*'},
        {"application/dtmf-relay", "Signal=\nSignal=5", std::nullopt},  // the first line decides
        {"application/dtmf-relay", "Duration=160", std::nullopt},
        {"application/dtmf-relay", "Signal=16", std::nullopt},
        {"application/dtmf-relay", "Signal=d", 'D'},
        {"application/dtmf-relay", "Signal=+12", 'A'},
        {"application/dtmf-relay", "Signal=1x", '1'},  // the first character decides
        {"application/dtmf-relay", "Signal=x1", std::nullopt},
        {"application/dtmf-relay", "Signal=+", std::nullopt},
        {"application/dtmf-relay", "Signal=99999999999999999999", std::nullopt},
        {"application/dtmf", " * ", '*'},
        {"application/dtmf", "16", std::nullopt},
        {"application/dtmf", "07", '7'},
        {"application/dtmf", "", std::nullopt},
        {"text/plain", "5", std::nullopt},
        {"", "Signal=5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(info_digit(c.type, c.body), c.digit) << c.type << " / " << c.body;
    }
}

}  // namespace
}  // namespace vortell::telephony::sip::rtp
