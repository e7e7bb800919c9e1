// The lock-free queues of the 20 ms paths: whole slices or nothing, order across the wrap and
// across threads, and the never-refusing queue's overflow keeping the order, its consumer never
// holding the producer while it hands the overflow on.
#include "engine/audio/sample_fifo.h"
#include "engine/audio/spsc_ring.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

namespace vortell::engine::audio {
namespace {

std::vector<std::int16_t> counting(std::int16_t from, std::size_t n) {
    std::vector<std::int16_t> out(n);
    std::iota(out.begin(), out.end(), from);
    return out;
}

std::vector<std::int16_t> read_all(SampleRing& ring, std::size_t max = SIZE_MAX) {
    std::vector<std::int16_t> out;
    ring.read(max, [&](std::span<const std::int16_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    return out;
}

TEST(SampleRing, TakesWholeSlicesOnlyAndKeepsOrderAcrossTheWrap) {
    SampleRing ring(6);  // rounded up to 8
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_TRUE(ring.try_push(counting(0, 5)));
    EXPECT_FALSE(ring.try_push(counting(5, 4)));  // 9 > 8: refused whole, nothing queued
    EXPECT_EQ(ring.size(), 5u);
    EXPECT_EQ(read_all(ring, 3), counting(0, 3));
    EXPECT_TRUE(ring.try_push(counting(5, 6)));  // wraps
    EXPECT_EQ(ring.room(), 0u);
    EXPECT_EQ(read_all(ring), counting(3, 8));
    EXPECT_EQ(ring.written(), 11u);
    EXPECT_EQ(ring.consumed(), 11u);

    // Filled in place, in two pieces across the wrap.
    EXPECT_TRUE(ring.try_push_with(7, [n = std::int16_t{100}](std::span<std::int16_t> out) mutable {
        for (auto& s : out) s = n++;
    }));
    ring.discard();
    EXPECT_TRUE(ring.empty());
    EXPECT_TRUE(ring.try_push(counting(0, 8)));
}

// One producer and one consumer on two threads: every sample arrives once, in order.
TEST(SampleRing, AProducerAndAConsumerOnTwoThreadsLoseNothing) {
    SampleRing ring(256);
    constexpr std::size_t kTotal = 400'000;
    std::thread producer([&] {
        std::vector<std::int16_t> slice;
        std::size_t sent = 0;
        for (std::size_t k = 1; sent < kTotal; k = k % 97 + 1) {
            const std::size_t n = std::min(k, kTotal - sent);
            slice.resize(n);
            for (std::size_t i = 0; i < n; ++i) slice[i] = static_cast<std::int16_t>((sent + i) & 0x7fff);
            while (!ring.try_push(slice)) std::this_thread::yield();
            sent += n;
        }
    });
    std::size_t got = 0;
    bool in_order = true;
    while (got < kTotal) {
        const std::size_t n = ring.read(SIZE_MAX, [&](std::span<const std::int16_t> piece) {
            for (std::int16_t s : piece) in_order = in_order && s == static_cast<std::int16_t>((got++) & 0x7fff);
        });
        if (n == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(ring.empty());
}

TEST(SampleFifo, NeverRefusesAndKeepsOrderThroughTheOverflow) {
    SampleFifo fifo(8);
    fifo.push(counting(0, 6));
    fifo.push(counting(6, 6));  // the ring is full: the overflow takes it
    fifo.push(counting(12, 1));  // and everything after it, though the ring has room
    EXPECT_EQ(fifo.pending(), 13u);
    std::vector<std::int16_t> out;
    fifo.take([&](std::span<const std::int16_t> p) { out.insert(out.end(), p.begin(), p.end()); });
    EXPECT_EQ(out, counting(0, 13));
    EXPECT_EQ(fifo.pending(), 0u);
    fifo.push(counting(13, 3));  // back to the ring
    out.clear();
    fifo.take([&](std::span<const std::int16_t> p) { out.insert(out.end(), p.begin(), p.end()); });
    EXPECT_EQ(out, counting(13, 3));
}

// The producer is a call's session: a consumer going through a long overflow (a recording writer
// that fell behind) must not make it wait.
TEST(SampleFifo, AConsumerHandingOnTheOverflowNeverHoldsTheProducer) {
    SampleFifo fifo(8);
    fifo.push(counting(0, 6));
    fifo.push(counting(6, 6));  // the overflow
    std::vector<std::int16_t> out;
    bool pushed_meanwhile = false;
    fifo.take([&](std::span<const std::int16_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        if (piece.front() != 6) return;
        auto pushing = std::async(std::launch::async, [&] { fifo.push(counting(12, 3)); });
        pushed_meanwhile = pushing.wait_for(vortell::test::kEventually) == std::future_status::ready;
    });
    EXPECT_TRUE(pushed_meanwhile) << "the producer waited for the consumer";
    EXPECT_EQ(out, counting(0, 12));
    out.clear();
    fifo.take([&](std::span<const std::int16_t> p) { out.insert(out.end(), p.begin(), p.end()); });
    EXPECT_EQ(out, counting(12, 3));
}

TEST(SampleFifo, ASlowConsumerOnAnotherThreadGetsEverythingInOrder) {
    SampleFifo fifo(64);
    constexpr std::size_t kTotal = 200'000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<std::int16_t> slice(50);
        for (std::size_t sent = 0; sent < kTotal; sent += slice.size()) {
            for (std::size_t i = 0; i < slice.size(); ++i) slice[i] = static_cast<std::int16_t>((sent + i) & 0x7fff);
            fifo.push(slice);
        }
        done = true;
    });
    std::size_t got = 0;
    bool in_order = true;
    auto take = [&] {
        fifo.take([&](std::span<const std::int16_t> piece) {
            for (std::int16_t s : piece) in_order = in_order && s == static_cast<std::int16_t>((got++) & 0x7fff);
        });
    };
    while (!done) {
        take();
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // slower than the producer
    }
    producer.join();
    take();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(got, kTotal);
}

}  // namespace
}  // namespace vortell::engine::audio
