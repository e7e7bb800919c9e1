#include "telephony/sip/g722.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/audio/audio_support.h"
#include "telephony/sip/media_support.h"

// Last: spandsp's headers define math macros that break C++ headers included after them.
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

namespace vortell::telephony::sip::g722 {
namespace {

using sip::testing::noise;

// spandsp, the oracle: 64 kbit/s, unpacked, 16 kHz.
std::vector<std::uint8_t> oracle_encode(const std::vector<std::int16_t>& pcm) {
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    std::vector<std::uint8_t> out(pcm.size() / 2 + 1);
    const int n = g722_encode(s, out.data(), pcm.data(), static_cast<int>(pcm.size()));
    g722_encode_free(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<std::int16_t> oracle_decode(const std::vector<std::uint8_t>& bytes) {
    g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
    std::vector<std::int16_t> out(bytes.size() * 2 + 2);
    const int n = g722_decode(s, out.data(), bytes.data(), static_cast<int>(bytes.size()));
    g722_decode_free(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// First index where two sequences differ (-1: none, -2: the lengths differ), for a readable
// failure.
template <class T>
std::ptrdiff_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return -2;
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin());
    return ia == a.end() ? -1 : ia - a.begin();
}

// Decoded samples against spandsp 0.0.6, whose decoder casts the filter output to 16 bits where
// ours saturates: where ours sits at a limit, theirs is the same sum wrapped around (the filter's
// delay line takes the band signals, not the output, so any real fault shows in the other
// samples).
std::ptrdiff_t first_decoded_difference(const std::vector<std::int16_t>& ours,
                                        const std::vector<std::int16_t>& theirs) {
    if (ours.size() != theirs.size()) return -2;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const bool same = ours[i] == theirs[i] || ours[i] == 32767 || ours[i] == -32768;
        if (!same) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::vector<std::uint8_t> encode_in_frames(const std::vector<std::int16_t>& pcm) {
    Encoder enc;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < pcm.size(); i += 320) {
        const std::size_t n = std::min<std::size_t>(320, pcm.size() - i);
        auto bytes = enc.encode(std::span(pcm).subspan(i, n));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

std::vector<std::int16_t> decode_in_frames(const std::vector<std::uint8_t>& bytes) {
    Decoder dec;
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < bytes.size(); i += 160) {
        const std::size_t n = std::min<std::size_t>(160, bytes.size() - i);
        auto pcm = dec.decode(std::span(bytes).subspan(i, n));
        out.insert(out.end(), pcm.begin(), pcm.end());
    }
    return out;
}

TEST(G722, MatchesSpandspBothWaysOnNoiseAndSpeech) {
    const auto voice = engine::audio::test::speak(
        "ro", "Bună ziua, ați sunat la cabinetul nostru. Vă rog să spuneți numele și motivul apelului.");
    ASSERT_GT(voice.size(), 16000u);
    struct Input {
        const char* name;
        std::vector<std::int16_t> pcm;
    };
    const Input inputs[] = {
        {"noise", noise(16000 * 3, 7)},
        {"speech", voice},
        // Quiet noise keeps the scale factors small, exercising the other end of the tables.
        {"quiet", [] {
             auto n = noise(16000, 11);
             for (auto& s : n) s = static_cast<std::int16_t>(s / 512);
             return n;
         }()},
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        // Ours encodes what spandsp encodes, frame by frame as the send loop does.
        const auto ours = encode_in_frames(in.pcm);
        const auto theirs = oracle_encode(in.pcm);
        EXPECT_EQ(first_difference(ours, theirs), -1);
        // Ours decodes spandsp's bytes as spandsp does.
        EXPECT_EQ(first_decoded_difference(decode_in_frames(theirs), oracle_decode(theirs)), -1);
    }
    // Arbitrary bytes (every code in every state) decode alike too.
    std::vector<std::uint8_t> random_bytes;
    for (auto s : noise(40000, 3)) random_bytes.push_back(static_cast<std::uint8_t>(s));
    EXPECT_EQ(first_decoded_difference(decode_in_frames(random_bytes), oracle_decode(random_bytes)), -1);
}

TEST(G722, PendingSampleCarriesAcrossCalls) {
    Encoder enc;
    const std::vector<std::int16_t> none;
    EXPECT_TRUE(enc.encode(none).empty());
    EXPECT_FALSE(enc.has_pending());

    const std::vector<std::int16_t> one{1000};
    EXPECT_TRUE(enc.encode(one).empty());
    EXPECT_TRUE(enc.has_pending());
    EXPECT_TRUE(enc.encode(none).empty());  // still pending
    const std::vector<std::int16_t> two{-2000};
    const auto byte = enc.encode(two);
    ASSERT_EQ(byte.size(), 1u);
    Encoder direct;
    EXPECT_EQ(byte[0], direct.pair(1000, -2000));  // both samples, in order

    Encoder frames;
    const auto pcm = noise(321, 5);
    EXPECT_EQ(frames.encode(std::span(pcm).first(320)).size(), 160u);
    EXPECT_FALSE(frames.has_pending());
    Encoder odd;
    EXPECT_EQ(odd.encode(pcm).size(), 160u);
    EXPECT_TRUE(odd.has_pending());

    Decoder dec;
    const std::vector<std::uint8_t> no_bytes;
    EXPECT_TRUE(dec.decode(no_bytes).empty());
    const std::vector<std::uint8_t> bytes(7, 0x5A);
    EXPECT_EQ(dec.decode(bytes).size(), 14u);
}

TEST(G722, SplittingTheInputAnywhereGivesTheSameBytes) {
    const auto pcm = noise(2001, 9);
    const auto whole = Encoder().encode(pcm);
    for (std::size_t step : {1u, 3u, 160u, 319u, 320u, 777u}) {
        Encoder enc;
        std::vector<std::uint8_t> pieces;
        for (std::size_t i = 0; i < pcm.size(); i += step) {
            auto b = enc.encode(std::span(pcm).subspan(i, std::min(step, pcm.size() - i)));
            pieces.insert(pieces.end(), b.begin(), b.end());
        }
        EXPECT_EQ(pieces, whole) << "step " << step;
    }
}

TEST(G722, FullScaleSquareWavesStayInRange) {
    // Intermediate band signals are limited inside the coder; the decoder output is saturated.
    // Under UBSan any overflow on the way would abort the test.
    std::vector<std::int16_t> square;
    for (int period : {2, 4, 16, 160}) {
        for (int i = 0; i < 4000; ++i) square.push_back((i / (period / 2)) % 2 ? -32768 : 32767);
    }
    const auto bytes = Encoder().encode(square);
    const auto back = Decoder().decode(bytes);
    EXPECT_EQ(back.size(), square.size());
    EXPECT_EQ(first_difference(bytes, oracle_encode(square)), -1);
    EXPECT_EQ(first_decoded_difference(back, oracle_decode(bytes)), -1);
}

}  // namespace
}  // namespace vortell::telephony::sip::g722
