// Symmetric RTP: which address the caller's audio is taken from, and so where ours is sent.
//
// NAT'd PBXs and carrier media pools send from an address other than the one their SDP names, so
// the call follows the source of the caller's packets. A source is adopted:
// - at once when it is the address the SDP named (the signalling already vouches for it);
// - otherwise after a short run of packets from it with consecutive sequence numbers, so a
//   single forged or stray datagram cannot take the call's audio.
// Adoption happens only while there is no current source, or after the current one has been
// silent for 2 s; until then other addresses are ignored. Phones that stop sending while the
// caller is silent are common, so a silent source does not open the call to anyone: its
// successor (after its run) must carry the SSRC the call already receives or come from the same
// IP address (a NAT that moved the port); only the SDP's address needs neither.
//
// A plain state machine driven by the packets and the time handed in; it keeps no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/udp.hpp>

namespace vortell::telephony::sip {

class Latch {
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    using time_point = std::chrono::steady_clock::time_point;

    // Silence of the current source after which another may take over.
    static constexpr std::chrono::seconds kSilence{2};
    // Consecutive packets a new, unsignalled source must send to be adopted.
    static constexpr int kRun = 3;

    explicit Latch(Endpoint signalled) : signalled_(signalled) {}

    struct Verdict {
        bool accept = false;   // the packet belongs to the call
        bool adopted = false;  // and its sender just became the source
    };
    Verdict on_packet(const Endpoint& from, std::uint16_t seq, std::uint32_t ssrc, time_point now);

    // A re-INVITE names a new address.
    void set_signalled(const Endpoint& e) { signalled_ = e; }

    const std::optional<Endpoint>& source() const { return source_; }

private:
    Endpoint signalled_;
    std::optional<Endpoint> source_;
    std::uint32_t source_ssrc_ = 0;  // of the source's last packet
    time_point last_{};
    std::optional<Endpoint> candidate_;
    std::uint16_t candidate_seq_ = 0;
    int candidate_run_ = 0;
};

}  // namespace vortell::telephony::sip
