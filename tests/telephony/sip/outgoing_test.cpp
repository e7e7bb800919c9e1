/*
 * Feeds an OutgoingAudio queue from one side and drains it from the other, checking that samples
 * come out once and in order, and that clear and discard drop what they should. The samples are
 * running numbers, so a lost, repeated or swapped one shows up as a wrong value. The last case
 * runs both sides on separate threads.
 */
#include "telephony/sip/outgoing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace vortell::telephony::sip {
namespace {

using Samples = std::vector<std::int16_t>;

Samples counting(int from, int n) {
    Samples s(static_cast<std::size_t>(n));
    std::iota(s.begin(), s.end(), static_cast<std::int16_t>(from));
    return s;
}

struct Taken {
    Samples samples;
    int clears = 0;
};

// One take may hand over several spans, so they are joined in the order given.
Taken take(OutgoingAudio& q) {
    Taken t;
    q.take([&] { ++t.clears; }, [&](std::span<const std::int16_t> s) { t.samples.insert(t.samples.end(), s.begin(), s.end()); });
    return t;
}

TEST(OutgoingAudio, FirstInFirstOutAcrossTheRingsEndAndTheOverflow) {
    OutgoingAudio q(16);
    q.push(counting(0, 10));
    EXPECT_EQ(q.pending(), 10u);
    EXPECT_EQ(take(q).samples, counting(0, 10));
    // Wraps around the end of the ring, then overflows: the order holds.
    q.push(counting(10, 12));
    q.push(counting(22, 8));   // does not fit: overflow
    q.push(counting(30, 2));   // fits, but must queue behind the overflow
    // 12 + 8 + 2 = 22: pending counts the ring and the overflow together, so it can exceed the
    // ring's 16.
    EXPECT_EQ(q.pending(), 22u);
    EXPECT_EQ(take(q).samples, counting(10, 22));
    EXPECT_EQ(q.pending(), 0u);
    q.push(counting(32, 16));  // back on the ring, full
    EXPECT_EQ(take(q).samples, counting(32, 16));
    EXPECT_TRUE(take(q).samples.empty());
}

TEST(OutgoingAudio, ClearCutsWhereItWasCalled) {
    OutgoingAudio q(16);
    q.push(counting(0, 5));
    q.push(counting(5, 20));  // overflow
    q.clear();
    EXPECT_EQ(q.pending(), 0u);
    q.push(counting(100, 3));
    auto t = take(q);
    EXPECT_EQ(t.clears, 1);
    EXPECT_EQ(t.samples, counting(100, 3));
    t = take(q);
    EXPECT_EQ(t.clears, 0);  // reported once
    // Two clears between takes count as one cut, at the later one.
    q.push(counting(0, 4));
    q.clear();
    q.push(counting(4, 4));
    q.clear();
    q.push(counting(8, 4));
    t = take(q);
    EXPECT_EQ(t.clears, 1);
    EXPECT_EQ(t.samples, counting(8, 4));
}

TEST(OutgoingAudio, DiscardFromTheConsumerSide) {
    OutgoingAudio q(16);
    q.push(counting(0, 6));
    q.push(counting(6, 30));
    // Unlike clear, discard leaves no cut behind to report, so the next take counts 0 clears.
    q.discard();
    EXPECT_EQ(q.pending(), 0u);
    q.push(counting(50, 2));
    const auto t = take(q);
    EXPECT_EQ(t.clears, 0);
    EXPECT_EQ(t.samples, counting(50, 2));
}

TEST(OutgoingAudio, ConcurrentProducerAndConsumerKeepEverySampleInOrder) {
    OutgoingAudio q(256);
    constexpr int kTotal = 400000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        Samples chunk;
        for (int sent = 0; sent < kTotal;) {
            const int n = std::min(1 + sent % 700, kTotal - sent);  // sometimes past the ring
            chunk.resize(static_cast<std::size_t>(n));
            // The number wraps in 16 bits, and the consumer casts its own count the same way:
            // 40000 is -25536 on both sides.
            for (int i = 0; i < n; ++i) chunk[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(sent + i);
            q.push(chunk);
            sent += n;
        }
        done = true;
    });
    int expected = 0;
    bool in_order = true;
    // done must be read before pending. Once it is true no push can follow, so an empty queue then
    // is the end; read the other way round, a last push could slip in between.
    while (!done || q.pending() > 0) {
        q.take([] {}, [&](std::span<const std::int16_t> s) {
            for (auto v : s) {
                in_order = in_order && v == static_cast<std::int16_t>(expected);
                ++expected;
            }
        });
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(expected, kTotal);
}

}  // namespace
}  // namespace vortell::telephony::sip
