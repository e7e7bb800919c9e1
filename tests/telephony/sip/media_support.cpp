/*
 * Collects the media callbacks of a call under one mutex and builds the packets and samples that
 * tests feed in. Each callback changes its field under the lock and then notifies, so a test
 * blocked in `wait` checks its predicate again. The getters return copies taken under the same
 * lock.
 */
#include "telephony/sip/media_support.h"

#include "telephony/sip/media_paths.h"

#include <random>

#include <boost/asio/ip/address_v4.hpp>

namespace vortell::telephony::sip::testing {

void RecordingSink::on_caller_audio(std::span<const std::int16_t> samples) {
    {
        std::lock_guard lock(mu_);
        // Compares addresses, not contents, so received audio that is all zeros is still kept as a
        // frame.
        if (samples.data() == RecvPath::gap_frame().data()) {
            ++gap_frames_;
        } else {
            frames_.emplace_back(samples.begin(), samples.end());
        }
    }
    cv_.notify_all();
}

std::size_t RecordingSink::gap_frames() const {
    // Not for use in a `wait` predicate: the lock is already held there and `std::mutex` is not
    // recursive.
    std::lock_guard lock(mu_);
    return gap_frames_;
}

void RecordingSink::on_digit(char digit) {
    {
        std::lock_guard lock(mu_);
        digits_ += digit;
    }
    cv_.notify_all();
}

void RecordingSink::on_playback_drained() {
    {
        std::lock_guard lock(mu_);
        ++drained_;
    }
    cv_.notify_all();
}

std::vector<std::vector<std::int16_t>> RecordingSink::frames() const {
    std::lock_guard lock(mu_);
    return frames_;
}

std::vector<std::int16_t> RecordingSink::audio() const {
    std::lock_guard lock(mu_);
    std::vector<std::int16_t> out;
    for (const auto& f : frames_) out.insert(out.end(), f.begin(), f.end());
    return out;
}

std::string RecordingSink::digits() const {
    std::lock_guard lock(mu_);
    return digits_;
}

int RecordingSink::drained() const {
    std::lock_guard lock(mu_);
    return drained_;
}

std::vector<std::uint8_t> packet(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc,
                                 std::vector<std::uint8_t> payload, bool marker) {
    return rtp::build(pt, marker, seq, ts, ssrc, payload);
}

std::vector<std::uint8_t> event_payload(std::uint8_t code, bool end, std::uint16_t duration) {
    // Duration goes high byte first: code 5, end set, duration 160 gives {5, 0x8A, 0x00, 0xA0}.
    return {code, static_cast<std::uint8_t>((end ? 0x80 : 0x00) | 10), static_cast<std::uint8_t>(duration >> 8),
            static_cast<std::uint8_t>(duration)};
}

Endpoint local(std::uint16_t port) { return Endpoint(boost::asio::ip::address_v4::loopback(), port); }

std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    // The standard leaves this mapping to the library, so a seed may give other samples elsewhere;
    // compare against a reference, not stored values.
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::vector<std::int16_t> out(n);
    for (auto& s : out) s = static_cast<std::int16_t>(dist(gen));
    return out;
}

}  // namespace vortell::telephony::sip::testing
