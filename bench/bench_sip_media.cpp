// The media of SIP calls: the per-packet work of each direction (with the heap allocations it
// makes, which must be none), and many calls at once on the runtime over loopback: the CPU the
// media loops take per call-second and how evenly each call's packets leave (send jitter).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/runtime/runtime.h"
#include "telephony/sip/g722.h"
#include "telephony/sip/media.h"
#include "telephony/sip/media_paths.h"
#include "telephony/sip/rtp.h"
#include "smoke.h"

// Every heap allocation of the program is counted, so a benchmark can report how many its loop
// made. (GCC sees the replaced pair as mismatched wherever it inlines both.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vortell::telephony::sip;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

std::vector<std::int16_t> speechlike(std::size_t n) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000;
        s[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 220 * t) + 2000 * std::sin(2 * M_PI * 1730 * t));
    }
    return s;
}

class NullSink final : public MediaSink {
public:
    void on_caller_audio(std::span<const std::int16_t> s) override {
        frames.fetch_add(1, std::memory_order_relaxed);
        benchmark::DoNotOptimize(s.data());
    }
    void on_digit(char) override {}
    void on_playback_drained() override {}
    std::atomic<std::uint64_t> frames{0};
};

// ---- per packet -------------------------------------------------------------------------------

// One 20 ms tick of the send path with 20 ms of agent audio pushed before it.
void BM_SendTick(benchmark::State& state) {
    const auto codec = static_cast<Codec>(state.range(0));
    OutgoingAudio out;
    SendPath send(codec, SendPath::random_start());
    const auto audio = speechlike(320);
    for (int i = 0; i < 100; ++i) {  // warm up: buffers reach their working size
        out.push(audio);
        send.tick(out, payload_type(codec));
    }
    const auto before = g_allocations.load();
    for (auto _ : state) {
        out.push(audio);
        auto t = send.tick(out, payload_type(codec));
        benchmark::DoNotOptimize(t.datagram.data());
    }
    state.counters["allocs_per_tick"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    state.SetLabel(std::string(rtp_name(codec)));
}
BENCHMARK(BM_SendTick)->Arg(0)->Arg(1)->Arg(2);

// One received packet: parse, latch, reorder, decode, resample to 16 kHz, hand over.
void BM_ReceivePacket(benchmark::State& state) {
    const auto codec = static_cast<Codec>(state.range(0));
    const auto from = udp::endpoint(asio::ip::address_v4::loopback(), 4000);
    RecvPath recv(from);
    MediaParams params;
    params.remote = from;
    params.codec = codec;
    params.pt = payload_type(codec);
    NullSink sink;
    g722::Encoder enc;
    std::vector<std::uint8_t> payload(160);
    if (codec == Codec::g722) {
        payload = enc.encode(speechlike(320));
    } else {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::vector<std::uint8_t> datagram = rtp::build(params.pt, false, 0, 0, 1, payload);
    std::uint16_t seq = 0;
    auto one = [&] {
        ++seq;
        datagram[2] = static_cast<std::uint8_t>(seq >> 8);
        datagram[3] = static_cast<std::uint8_t>(seq);
        recv.on_datagram(datagram, from, Clock::now(), params, sink);
    };
    for (int i = 0; i < 100; ++i) one();
    const auto before = g_allocations.load();
    for (auto _ : state) one();
    state.counters["allocs_per_packet"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    state.SetLabel(std::string(rtp_name(codec)));
}
BENCHMARK(BM_ReceivePacket)->Arg(0)->Arg(1)->Arg(2);

void BM_G722EncodeFrame(benchmark::State& state) {
    g722::Encoder enc;
    const auto pcm = speechlike(320);
    std::array<std::uint8_t, 160> out{};
    for (auto _ : state) benchmark::DoNotOptimize(enc.encode(pcm, out));
}
BENCHMARK(BM_G722EncodeFrame);

void BM_G722DecodeFrame(benchmark::State& state) {
    g722::Encoder enc;
    const auto bytes = enc.encode(speechlike(320));
    g722::Decoder dec;
    std::array<std::int16_t, 320> out{};
    for (auto _ : state) benchmark::DoNotOptimize(dec.decode(bytes, out));
}
BENCHMARK(BM_G722DecodeFrame);

// ---- many calls on the runtime ----------------------------------------------------------------

double thread_cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// All calls' send-clock histograms added up.
SendClockStats total_stats(const std::vector<std::shared_ptr<Media>>& medias) {
    SendClockStats sum;
    for (const auto& m : medias) {
        const auto s = m->clock_stats();
        for (std::size_t i = 0; i < sum.late.size(); ++i) sum.late[i] += s.late[i];
        sum.packets += s.packets;
        sum.max_late_us = std::max(sum.max_late_us, s.max_late_us);
    }
    return sum;
}

// The bucket bound below which a fraction `p` of the window's packets left [us]; past the last
// bound, the maximum.
double late_percentile(const SendClockStats& before, const SendClockStats& after, double p) {
    std::uint64_t total = after.packets - before.packets;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < after.late.size(); ++i) {
        seen += after.late[i] - before.late[i];
        if (static_cast<double>(seen) >= p * static_cast<double>(total)) {
            return i < SendClockStats::kLateBoundsUs.size() ? static_cast<double>(SendClockStats::kLateBoundsUs[i])
                                                            : static_cast<double>(after.max_late_us);
        }
    }
    return static_cast<double>(after.max_late_us);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size()) - 1, p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// `calls` calls, each with its own socket, timer and strand on a runtime of the application's
// size. One peer socket plays every caller: it sends each call one G.711 packet every 20 ms and
// receives every call's stream, reading the kernel's arrival time of each packet. The agent of
// each call speaks all the time (20 ms pushed per 20 ms). CPU of the media is the process's CPU
// minus the peer's two threads.
void BM_MediaLoops(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    const auto warmup = vortell::bench::sized(std::chrono::milliseconds(1000), std::chrono::milliseconds(100));
    const auto window = vortell::bench::sized(std::chrono::milliseconds(5000), std::chrono::milliseconds(400));

    vortell::runtime::Runtime rt;
    rt.start();
    asio::io_context peer_io;
    udp::socket peer(peer_io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int fd = peer.native_handle();
    int on = 1, big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    auto sink = std::make_shared<NullSink>();
    std::vector<std::shared_ptr<Media>> medias;
    std::vector<udp::endpoint> ports;
    for (int i = 0; i < calls; ++i) {
        udp::socket s(rt.context(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
        ports.push_back(s.local_endpoint());
        MediaParams p;
        p.remote = peer.local_endpoint();
        p.codec = Codec::pcmu;
        p.pt = 0;
        medias.push_back(Media::start(std::move(s), p, sink));
    }

    std::atomic<bool> stop{false};
    // 0 warming up, 1 measuring, 2 measured; each peer thread notes its own CPU at the changes.
    std::atomic<int> phase{0};
    struct PeerCpu {
        int seen = 0;
        double start = 0, end = 0;
        void note(int now) {
            if (now == seen) return;
            if (now == 1) start = thread_cpu_s();
            if (now == 2) end = thread_cpu_s();
            seen = now;
        }
        double used() const { return end - start; }
    };
    PeerCpu receiver_cpu, sender_cpu;
    // Arrival times per SSRC during the window [ns].
    std::unordered_map<std::uint32_t, std::vector<std::int64_t>> arrivals;
    arrivals.reserve(static_cast<std::size_t>(2 * calls));

    std::thread receiver([&] {
        std::array<std::uint8_t, 2048> buf{};
        std::array<char, 256> control{};
        while (!stop.load()) {
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            const ssize_t n = ::recvmsg(fd, &msg, 0);
            const int now = phase.load(std::memory_order_relaxed);
            receiver_cpu.note(now);
            if (n < 12 || now != 1) continue;
            std::int64_t at = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    at = ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
                }
            }
            const std::uint32_t ssrc = (std::uint32_t{buf[8]} << 24) | (std::uint32_t{buf[9]} << 16) |
                                       (std::uint32_t{buf[10]} << 8) | buf[11];
            arrivals[ssrc].push_back(at);
        }
    });

    std::thread sender([&] {
        const auto audio = speechlike(320);
        std::vector<std::uint8_t> payload(160, 0x55);
        std::uint16_t seq = 0;
        auto next = Clock::now();
        while (!stop.load()) {
            sender_cpu.note(phase.load(std::memory_order_relaxed));
            ++seq;
            const auto datagram = vortell::telephony::sip::rtp::build(0, false, seq, 160u * seq, 0xCA11, payload);
            for (int i = 0; i < calls; ++i) {
                ::sendto(fd, datagram.data(), datagram.size(), 0, ports[static_cast<std::size_t>(i)].data(),
                         ports[static_cast<std::size_t>(i)].size());
                medias[static_cast<std::size_t>(i)]->push(audio);
            }
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });

    for (auto _ : state) {
        std::this_thread::sleep_for(warmup);
        const double cpu0 = process_cpu_s();
        const auto frames0 = sink->frames.load();
        const auto clock0 = total_stats(medias);
        phase = 1;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(window);
        phase = 2;
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = process_cpu_s() - cpu0;
        const auto frames = sink->frames.load() - frames0;
        const auto clock1 = total_stats(medias);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both peer threads note the end
        stop = true;
        receiver.join();
        sender.join();
        const double media_cpu = std::max(0.0, cpu - receiver_cpu.used() - sender_cpu.used());

        std::vector<double> deviation_us;
        std::vector<double> lateness_us;
        std::size_t packets = 0;
        for (auto& [ssrc, t] : arrivals) {
            if (t.size() < 3) continue;
            packets += t.size();
            std::vector<double> late;
            for (std::size_t k = 1; k < t.size(); ++k) {
                deviation_us.push_back(std::abs(static_cast<double>(t[k] - t[k - 1]) / 1000.0 - 20000.0));
            }
            // Against the ideal 20 ms grid of this call, anchored at its earliest packet.
            double offset = 1e300;
            for (std::size_t k = 0; k < t.size(); ++k) {
                offset = std::min(offset, static_cast<double>(t[k] - t[0]) / 1000.0 - 20000.0 * static_cast<double>(k));
            }
            for (std::size_t k = 0; k < t.size(); ++k) {
                lateness_us.push_back(static_cast<double>(t[k] - t[0]) / 1000.0 - 20000.0 * static_cast<double>(k) - offset);
            }
        }
        state.counters["calls"] = calls;
        state.counters["packets_per_s"] = static_cast<double>(packets) / seconds;
        state.counters["cpu_us_per_call_s"] = media_cpu * 1e6 / (calls * seconds);
        state.counters["cpu_pct_of_core"] = media_cpu * 100 / seconds;
        // When each packet left our code, against its 20 ms deadline (upper bucket bounds).
        state.counters["send_late_p50_us"] = late_percentile(clock0, clock1, 0.50);
        state.counters["send_late_p99_us"] = late_percentile(clock0, clock1, 0.99);
        state.counters["send_late_p999_us"] = late_percentile(clock0, clock1, 0.999);
        // As the peer saw them (kernel arrival times; includes loopback delivery under load).
        state.counters["interval_dev_p50_us"] = percentile(deviation_us, 0.50);
        state.counters["interval_dev_p99_us"] = percentile(deviation_us, 0.99);
        state.counters["interval_dev_max_us"] = percentile(deviation_us, 1.0);
        state.counters["grid_late_p99_us"] = percentile(lateness_us, 0.99);
        state.counters["heard_frames_per_s"] = static_cast<double>(frames) / seconds;
    }
    for (auto& m : medias) m->stop();
    rt.stop();
    rt.join();
}
BENCHMARK(BM_MediaLoops)->Arg(vortell::bench::sized(200, 10))->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
