// Fakes and helpers shared by the media tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "telephony/sip/media.h"
#include "telephony/sip/rtp.h"

namespace vortell::telephony::sip::testing {

using Endpoint = boost::asio::ip::udp::endpoint;

// Records what the media reports; safe to read from the test thread while the media runs.
class RecordingSink final : public MediaSink {
public:
    void on_caller_audio(std::span<const std::int16_t> samples) override;
    void on_digit(char digit) override;
    void on_playback_drained() override;

    // The frames of received audio; the silence frames the receive path adds while the caller's
    // packets are missing (`RecvPath::gap_frame`) are only counted.
    std::vector<std::vector<std::int16_t>> frames() const;
    std::vector<std::int16_t> audio() const;  // all frames joined
    std::size_t gap_frames() const;
    std::string digits() const;
    int drained() const;

    // Waits until `done()` holds (checked under the sink's lock) or `timeout` passes.
    template <class Pred>
    bool wait(Pred done, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return done(*this); });
    }
    // Unlocked views for `wait` predicates.
    std::size_t frame_count_locked() const { return frames_.size(); }
    std::size_t gap_frame_count_locked() const { return gap_frames_; }
    std::size_t digit_count_locked() const { return digits_.size(); }
    int drained_locked() const { return drained_; }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::vector<std::int16_t>> frames_;
    std::size_t gap_frames_ = 0;
    std::string digits_;
    int drained_ = 0;
};

// An RTP packet as a peer would send it.
std::vector<std::uint8_t> packet(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc,
                                 std::vector<std::uint8_t> payload, bool marker = false);
// An RFC 4733 event payload: event code, end bit, volume 10, duration.
std::vector<std::uint8_t> event_payload(std::uint8_t code, bool end, std::uint16_t duration);

Endpoint local(std::uint16_t port);

// Deterministic pseudo-random full-range samples.
std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed);

}  // namespace vortell::telephony::sip::testing
