// The shared state of one running SIP user agent (`Runtime`), what the user agents need of the
// application (`UaHost`), and the record of one connection attempt (`Stack`).
//
// A `Runtime` lives as long as anything holds it: the supervisor task, the entry in the user
// agents' map and the account's calls. Its status, calls, ended dialogs and addresses each have
// one plain lock, held for a copy or a short update, never across a wait and never two at once.
//
// The status is published as "sip:status" whenever it changes; every read and every emission
// carries the current number of calls as `active_calls`. A user agent being stopped (cancelled,
// supervisor not yet ended) publishes nothing more until its supervisor has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "db/db.h"
#include "models/settings.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/notifier.h"
#include "core/log.h"
#include "secrets/vault.h"
#include "telephony/sip/dialog.h"
#include "telephony/sip/endpoint.h"
#include "telephony/sip/records.h"
#include "telephony/sip/session_port.h"
#include "telephony/sip/twilio_sip.h"

namespace vortell::telephony::sip {

using IpAddress = boost::asio::ip::address;

class SipCall;
class Runtime;

// A place in an account's call limit (`max_calls`), taken by an admission once the routing has
// decided to take the call and held until the call is registered in the runtime's calls (the
// place passes to the call, which then counts itself) or the admission ends whichever way it
// ends: refused, failed or broken by a fault. INVITEs that arrive together are all in admission
// at once, so counting registered calls alone would let every one of them through; counting the
// places held as well keeps calls + admissions within the limit. A place is held for one dialog:
// should that dialog end during the admission (the caller's CANCEL, or the caller gone), the
// place is free at once (`Runtime::mark_ended`), though the admission may still wait for the
// agent's session it asked for; the line answers the next caller meanwhile. Move-only; a held
// place is given back exactly once, by whichever comes first.
class CallSlot {
public:
    CallSlot() = default;
    CallSlot(CallSlot&& other) noexcept
        : rt_(std::exchange(other.rt_, nullptr)), dialog_id_(std::move(other.dialog_id_)) {}
    CallSlot& operator=(CallSlot&& other) noexcept;
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;
    ~CallSlot() { release(); }

    // Whether a place is held.
    explicit operator bool() const { return rt_ != nullptr; }

private:
    friend class Runtime;
    CallSlot(std::shared_ptr<Runtime> rt, std::string dialog_id) : rt_(std::move(rt)), dialog_id_(std::move(dialog_id)) {}
    void release();

    std::shared_ptr<Runtime> rt_;
    std::string dialog_id_;
};

// The server certificates of accounts whose TLS verification is off, pinned on first use.
class PinStore {
public:
    virtual ~PinStore() = default;
    virtual std::optional<std::string> get(std::string_view account_id) const = 0;
    virtual void set(std::string_view account_id, const std::string& fingerprint) = 0;
    virtual void forget(std::string_view account_id) = 0;
};

// How many answers the user agents give to requests from strangers (the fixed answer to an INVITE
// from an address that is not the account's server): at most `per_second` in any one second,
// shared by every account, so forged datagrams never turn the user agents into an amplifier of
// traffic towards a spoofed address. Thread-safe.
class AnswerBudget {
public:
    static constexpr std::uint32_t kPerSecond = 20;
    explicit AnswerBudget(std::uint32_t per_second = kPerSecond) : per_second_(per_second) {}
    // Takes one answer at `now`; false when this second's are spent.
    bool take(runtime::Clock::time_point now);

private:
    std::mutex mu_;
    const std::uint32_t per_second_;
    runtime::Clock::time_point window_{};  // GUARDED_BY(mu_)
    std::uint32_t used_ = 0;               // GUARDED_BY(mu_)
};

// A call that no agent could take (its session did not start), for the owner's alerts.
struct UnansweredCall {
    std::string account_label;
    std::string agent_name;
    AppError error;         // why the session did not start
    bool rescued = false;   // the caller was handed to the owner's phone or the fallback number
};

// What the user agents use of the application. Every member is set by start-up (tests set
// fakes). The callables may be called from any thread.
struct UaHost {
    boost::asio::any_io_executor executor;            // the runtime
    // Where the accounts' signalling runs (signalling_thread.h); none: on the runtime (tests).
    boost::asio::any_io_executor signalling;
    boost::asio::thread_pool* blocking = nullptr;     // name lookups
    // Where a call's routing decision (its database reads) runs: a call's set-up, never the
    // lowered blocking pool (platform/runtime/call_setup.h). None: the blocking pool (tests).
    boost::asio::thread_pool* setup = nullptr;
    runtime::Clock* clock = nullptr;                  // the system clock
    db::DbPtr db;
    std::optional<secrets::Secrets> vault;
    std::shared_ptr<PinStore> pins;
    std::function<void(const SipStatusEvent&)> emit_status;  // "sip:status"
    std::function<models::Settings()> settings;               // a fresh copy
    // A desktop notification of the error kind (shown only when the owner wants error
    // notifications).
    std::function<void(const std::string& title, const std::string& body)> notify_error;
    StartSession start_session;
    // The caller's Twilio call of calls Twilio placed over SIP (hang-up, transfer, rescue); unset:
    // no Twilio account is connected.
    ConnectTwilioCalls twilio;
    // The owner's alert about a call no agent could take. Empty until the alerts are built: the
    // call is still refused or rescued and logged, and the desktop notification is shown.
    std::function<void(const UnansweredCall&)> alert_unanswered;
    // Answers to strangers, shared by every account.
    std::shared_ptr<AnswerBudget> stranger_answers = std::make_shared<AnswerBudget>();
    // Tests only: called at the named steps of each admission ("routed", "slot", "offer",
    // "socket", "session", "ringing", "answered", "registered"), where a test throws to stand
    // for a fault of the program at that point.
    std::function<void(std::string_view point)> test_fault;
    // Time limits, shortened by tests.
    std::chrono::milliseconds dns_limit{10000};
    std::chrono::milliseconds tcp_limit{10000};
    std::chrono::milliseconds tls_limit{15000};
    std::chrono::milliseconds test_register_limit{20000};  // each REGISTER of the test registration
    std::chrono::milliseconds ack_wait{32000};             // a 2xx without its ACK (64 × T1)
};

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    Runtime(std::shared_ptr<const UaHost> host, AccountSpec spec, std::int64_t now_ms);

    const AccountSpec spec;
    const std::shared_ptr<const UaHost> host;
    // The account's signalling strand: the endpoint, dialogs, registration and dispatch; over the
    // host's signalling thread when it has one.
    const boost::asio::any_io_executor strand;

    runtime::CancelSource cancel;
    runtime::CancelRegistration cancel_wakes;  // a stop wakes the waiter
    std::atomic<bool> finished{false};
    std::atomic<bool> held{false};

    // ---- status ----
    // Applies `change` and publishes the result when it differs (nothing while being stopped).
    void set_status(const std::function<void(SipRegStatus&)>& change);
    // Logs the text, then the "error" state with that code and text.
    void set_error(std::optional<std::uint16_t> code, const i18n::Phrase& text);
    void emit(SipRegStatus status) const;
    void emit_status() const { emit(status()); }
    SipRegStatus status() const;

    // ---- calls ----
    // Registered calls; what the status shows as `active_calls`.
    std::size_t call_count() const;
    // A place in the call limit for the admission of dialog `dialog_id`, or an empty slot when
    // registered calls and places held already reach `spec.config.max_calls`.
    CallSlot take_slot(const std::string& dialog_id);
    // Admissions holding a place (tests).
    std::size_t test_slots_held() const;
    std::shared_ptr<SipCall> find_call(const std::string& key) const;
    // Registers the call; a place held in `slot` passes to it in the same step, so the limit never
    // counts the call twice nor loses it in between.
    void insert_call(const std::string& key, std::shared_ptr<SipCall> call, CallSlot slot = {});
    std::shared_ptr<SipCall> remove_call(const std::string& key);
    std::vector<std::shared_ptr<SipCall>> calls_snapshot() const;
    // Dialogs that ended while no call was registered under their id, for an admission still under
    // way to notice; the place such an admission holds is free from then on. Bounded: a mark is
    // kept `kEndedKeep` at most, and beyond `kEndedMax` marks the oldest go first (no admission
    // runs that long, and refusals leave no mark at all).
    static constexpr std::chrono::minutes kEndedKeep{5};
    static constexpr std::size_t kEndedMax = 1024;
    void mark_ended(const std::string& dialog_id);
    bool take_ended(const std::string& dialog_id);
    std::size_t test_ended_count() const;

    // ---- addresses ----
    void set_local_ip(std::optional<IpAddress> ip);
    std::optional<IpAddress> local_ip() const;
    void set_public_ip(IpAddress ip);
    std::optional<IpAddress> public_ip() const;
    IpAddress media_ip() const;
    // The addresses out-of-dialog INVITEs are taken from over UDP: every address the
    // registrar's and the outbound proxy's names resolve to (SRV targets included).
    void set_trusted(std::set<IpAddress> addresses);
    bool trusted(const IpAddress& address) const;
    // The transport's local address of the running stack (for tests and the Contact).
    void set_signalling(std::optional<SipEndpoint> local);
    std::optional<SipEndpoint> signalling() const;
    // The running stack's endpoint (tests: what it keeps; touch it on `strand` only).
    void set_endpoint(std::weak_ptr<Endpoint> endpoint);
    std::shared_ptr<Endpoint> test_endpoint() const;

    // ---- closing for calls ----
    // The application is stopping: from now on every new INVITE is refused (480) at once, and
    // every one not answered yet (its caller still ringing while the call is set up) is refused
    // at once on the strand, so that no caller rings on after the application has gone. Calls
    // already answered go on until their session or the stop ends them. Any thread; once.
    void close_for_calls();
    bool closed_for_calls() const { return closed_.load(std::memory_order_acquire); }
    // What refuses the INVITEs of the running stack not answered yet: set by the stack's dispatch,
    // run on `strand` (at once when the runtime is closed already).
    void on_close(std::function<void()> refuse_unanswered);

    // ---- wake-up ----
    // Wakes the one waiter (the supervisor's back-off or the stack loop); kept for the next
    // wait when nobody waits.
    void wake();
    // Waits until woken, `deadline` (on the host's clock) or cancellation of the user agent. True
    // when woken.
    boost::asio::awaitable<bool> wait_wake(runtime::Clock::time_point deadline);
    // A token cancelled by the next wake-up (at once when one is pending), to end another wait
    // early; `take_wake` then consumes the wake-up.
    runtime::CancelToken wake_token();
    // Consumes a pending wake-up; true when there was one.
    bool take_wake();

    // The TLS verification warning shown while an account runs without certificate checks.
    bool tls_unverified() const { return spec.config.transport == SipTransport::tls && !spec.config.tls_verify; }

private:
    mutable std::mutex status_mu_;
    SipRegStatus status_;
    friend class CallSlot;
    mutable std::mutex calls_mu_;
    std::map<std::string, std::shared_ptr<SipCall>> calls_;  // GUARDED_BY(calls_mu_)
    // The dialogs whose admissions hold a place, each once.
    std::set<std::string> slots_held_;                       // GUARDED_BY(calls_mu_)
    mutable std::mutex ended_mu_;
    std::deque<std::pair<std::string, runtime::Clock::time_point>> ended_;  // oldest first
    mutable std::mutex addr_mu_;
    std::optional<IpAddress> local_ip_;
    std::optional<IpAddress> public_ip_;
    std::set<IpAddress> trusted_;
    std::optional<SipEndpoint> signalling_;
    std::weak_ptr<Endpoint> endpoint_;
    std::atomic<bool> closed_{false};
    std::mutex close_mu_;
    std::function<void()> refuse_unanswered_;  // GUARDED_BY(close_mu_)
    mutable std::mutex wake_mu_;
    bool woken_ = false;                  // GUARDED_BY(wake_mu_)
    runtime::detail::Notifier notifier_;  // GUARDED_BY(wake_mu_)
    // Behind the tokens of `wake_token`; a wake-up cancels it and the next token gets a new one.
    std::optional<runtime::CancelSource> wake_source_;  // GUARDED_BY(wake_mu_)
};

// Whether the address is public: not in 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16,
// 100.64/10, ::1, fe80::/10 or fc00::/7.
bool is_public(const IpAddress& ip);
// The address to announce for media from the signalling's local and the registrar-seen public
// address.
IpAddress choose_media_ip(std::optional<IpAddress> local, std::optional<IpAddress> public_ip);
// The local address the system would use to reach `to`; none on failure.
std::optional<IpAddress> local_ip_for(const SipEndpoint& to);

// The logger of the user agents ("telephony.sip"; the "sip" area is the wire).
spdlog::logger& ua_log();

// The warning added to a registered status while TLS verification is off.
i18n::Phrase tls_unverified_warning();

}  // namespace vortell::telephony::sip
