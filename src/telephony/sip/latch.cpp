#include "telephony/sip/latch.h"

namespace vortell::telephony::sip {

Latch::Verdict Latch::on_packet(const Endpoint& from, std::uint16_t seq, std::uint32_t ssrc, time_point now) {
    if (source_ && *source_ == from) {
        last_ = now;
        source_ssrc_ = ssrc;
        return {true, false};
    }
    if (source_ && now - last_ < kSilence) return {};  // the current source is alive

    bool adopt = from == signalled_;
    // After a silence, a stranger may not take over: only the call's own stream moving.
    if (!adopt && source_ && ssrc != source_ssrc_ && from.address() != source_->address()) return {};
    if (!adopt) {
        if (candidate_ && *candidate_ == from && seq == static_cast<std::uint16_t>(candidate_seq_ + 1)) {
            ++candidate_run_;
        } else {
            candidate_ = from;
            candidate_run_ = 1;
        }
        candidate_seq_ = seq;
        adopt = candidate_run_ >= kRun;
    }
    if (!adopt) return {};
    source_ = from;
    source_ssrc_ = ssrc;
    last_ = now;
    candidate_.reset();
    candidate_run_ = 0;
    return {true, true};
}

}  // namespace vortell::telephony::sip
