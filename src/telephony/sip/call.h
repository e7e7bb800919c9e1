// One answered SIP call (`SipCall`): the `CallControl` of SIP calls for the agent's session, and
// the place where the call's in-dialog requests land (re-INVITE, INFO digits, transfer NOTIFYs,
// the end of the dialog).
//
// It owns the call's media handle and the flags through which hang-up, transfer and the user
// agent's own shutdown agree on who sends the one BYE: `terminated` (the caller ended the
// dialog), `bye_sent` (claimed with an atomic exchange), `transfer_pending`, `transfer_done`.
//
// Threads: `CallControl` operations run on the session's strand, the handlers on the account's
// signalling strand, the hang-up in a task of its own; anything that touches the dialog is sent
// to the signalling strand. Waits re-check their condition every 50 ms.
//
// Split by verb: call.cpp (media, hang-up, handlers), call_transfer.cpp (transfer).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "telephony/sip/dialog.h"
#include "telephony/sip/media.h"
#include "telephony/sip/session_port.h"
#include "telephony/sip/ua_runtime.h"

namespace vortell::telephony::sip {

// The answer to a re-INVITE: 200 with an SDP answer, or a refusal that changes nothing.
struct ReinviteAnswer {
    std::uint16_t code = 200;
    std::optional<std::string> sdp;
};

// How long a transfer waits for the PBX's final report after it accepted the REFER before it
// counts as done [ms]; the hang-up after a transfer waits as long again for it, from when its
// wait begins.
inline constexpr std::chrono::milliseconds kTransferOutcomeWait{30000};
// The other waits of a REFER transfer [ms]: queued agent audio, the caller's ACK, the REFER's
// answer.
inline constexpr std::chrono::milliseconds kTransferQueuedWait{8000};
inline constexpr std::chrono::milliseconds kTransferConfirmWait{5000};
inline constexpr std::chrono::milliseconds kReferAnswerWait{10000};
// The longest a transfer takes to answer (the session waits longer, so this outcome decides).
inline constexpr std::chrono::milliseconds kLongestTransfer =
    kTransferQueuedWait + kTransferConfirmWait + kReferAnswerWait + kTransferOutcomeWait;

class SipCall final : public CallControl, public std::enable_shared_from_this<SipCall> {
public:
    struct Init {
        std::string key;  // the dialog's id
        std::optional<std::string> twilio_call_sid;
        std::shared_ptr<Runtime> runtime;
        std::shared_ptr<Dialog> dialog;
        std::shared_ptr<Media> media;
        std::shared_ptr<CallSession> session;
        std::uint64_t sdp_session_id = 0;
        MediaParams params;
        IpAddress media_ip;
    };
    explicit SipCall(Init init);

    // A media sink that hands the caller's audio and digits to `session`.
    static std::shared_ptr<MediaSink> sink_for(std::shared_ptr<CallSession> session);

    // ---- CallControl ----
    void send_audio(std::span<const std::int16_t> samples) override;
    void clear() override;
    void ended(models::EndReasonKind kind, std::optional<std::string> detail) override;
    bool can_transfer() const override;
    boost::asio::awaitable<Result<void>> transfer(std::string target) override;

    // ---- in-dialog events (signalling strand) ----
    ReinviteAnswer on_reinvite(const SipMessage& request);
    void on_terminated(bool caller_hung_up);
    void on_info(const SipMessage& request);
    void on_notify(const SipMessage& request);

    // Tells the session the call is over for `reason` and stops the media, without any SIP
    // (the connection to the server is gone).
    void lost(models::EndReasonKind reason);
    // Claims the call's one BYE; false when it was claimed already or the caller ended.
    bool claim_bye();
    // Removes the call from its user agent and publishes the new count.
    void forget();

    const std::string& key() const { return key_; }
    const std::shared_ptr<Dialog>& dialog() const { return dialog_; }
    const std::shared_ptr<CallSession>& session() const { return session_; }
    const std::shared_ptr<Media>& media() const { return media_; }
    bool terminated() const { return terminated_; }
    bool transfer_pending() const { return transfer_pending_; }
    bool transfer_done() const { return transfer_done_; }
    // The last final status a transfer NOTIFY reported (0: none).
    int transfer_status() const { return transfer_status_; }
    MediaParams params() const;

private:
    // `self` keeps the call alive to the end (the hang-up forgets it from its user agent).
    static boost::asio::awaitable<void> hang_up(std::shared_ptr<SipCall> self, models::EndReasonKind kind);
    boost::asio::awaitable<void> hang_up_steps(models::EndReasonKind kind);
    boost::asio::awaitable<Result<void>> transfer_by_refer(std::string target);
    boost::asio::awaitable<Result<void>> transfer_by_twilio(std::string target);
    boost::asio::awaitable<void> complete_twilio_call();
    boost::asio::awaitable<void> wait_queued(std::chrono::milliseconds limit);
    // Stops the media; the first time also logs the send clock's lateness.
    void stop_media();

    const std::string key_;
    const std::optional<std::string> twilio_call_sid_;
    const std::shared_ptr<Runtime> runtime_;
    const std::shared_ptr<Dialog> dialog_;
    const std::shared_ptr<Media> media_;
    const std::shared_ptr<CallSession> session_;
    const std::uint64_t sdp_session_id_;
    const IpAddress media_ip_;
    std::atomic<std::uint64_t> sdp_version_{1};
    mutable std::mutex params_mu_;
    MediaParams params_;  // GUARDED_BY(params_mu_)
    std::atomic<bool> terminated_{false};
    std::atomic<bool> bye_sent_{false};
    std::atomic<bool> transfer_pending_{false};
    std::atomic<bool> transfer_done_{false};
    std::atomic<int> transfer_status_{0};
    std::atomic<bool> media_reported_{false};
};

// The status of a message/sipfrag body: the three digits after the first "SIP/2.0 " line; 0
// when there is none.
int sipfrag_status(std::string_view body);

}  // namespace vortell::telephony::sip
