/*
 * Keeps the state that one SIP account's supervisor, stack and calls share, reachable from several
 * threads through small separate locks. An admission goes from `take_slot` to `insert_call`, which
 * trades the held place for a registered call; `mark_ended` frees the place early and leaves a
 * mark that `take_ended` collects. Status changes pass through `set_status`, which publishes only
 * real differences. Closing and wake-ups each pair a flag with a callback or waiter, so an event
 * that comes before its listener still reaches it. The free functions at the end classify
 * addresses and pick the one announced for media.
 */
#include "telephony/sip/ua_runtime.h"

#include <algorithm>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "core/log.h"
#include "telephony/sip/call.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;

spdlog::logger& ua_log() {
    static auto& l = log::get("telephony.sip");
    return l;
}

i18n::Phrase tls_unverified_warning() {
    static constexpr i18n::Text kText{
        "Atenție: certificatul serverului nu e verificat (TLS fără verificare); conexiunea folosește certificatul "
        "memorat la prima conectare.",
        "Warning: the server certificate isn't verified (TLS without verification); the connection trusts the "
        "certificate remembered on the first connection.",
        "Attenzione: il certificato del server non viene verificato (TLS senza verifica); la connessione usa il "
        "certificato memorizzato alla prima connessione.",
        "Atención: el certificado del servidor no se verifica (TLS sin verificación); la conexión usa el certificado "
        "guardado en la primera conexión."};
    return i18n::Phrase(kText);
}

// The initialisers read the member `host`, as `host_in` has been moved from by then, so `host`
// must stay declared before `strand` and `notifier_`. It must not be null. The starting status is
// stored without being published.
Runtime::Runtime(std::shared_ptr<const UaHost> host_in, AccountSpec spec_in, std::int64_t now_ms)
    : spec(std::move(spec_in)),
      host(std::move(host_in)),
      strand(asio::make_strand(host->signalling ? host->signalling : host->executor)),
      notifier_(host->signalling ? host->signalling : host->executor) {
    status_.state = SipRegState::registering;
    status_.since = now_ms;
}

// `change` runs under `status_mu_`, so it must be short and must not call `status()` or
// `set_status` on this runtime, which would lock the same mutex again.
void Runtime::set_status(const std::function<void(SipRegStatus&)>& change) {
    if (cancel.cancelled() && !finished) return;
    SipRegStatus copy;
    {
        std::lock_guard lock(status_mu_);
        const SipRegStatus old = status_;
        change(status_);
        // Compared before `since` is stamped: setting the same state again keeps its old start
        // time and sends no event.
        if (status_ == old) return;
        status_.since = util::now_ms();
        copy = status_;
    }
    // Emitted from a copy after the lock is gone, because `emit` takes `calls_mu_` and runs the
    // host's callback, which may ask for the status itself.
    emit(std::move(copy));
}

// The log line is written on every call, even when `set_status` then publishes nothing because the
// error is unchanged or the account is being stopped.
void Runtime::set_error(std::optional<std::uint16_t> code, const i18n::Phrase& text) {
    ua_log().warn("sip[{}]: {}", spec.label, text.in(i18n::UiLanguage::ro));
    set_status([&](SipRegStatus& s) {
        s.state = SipRegState::error;
        s.error = text;
        s.status_code = code;
    });
}

void Runtime::emit(SipRegStatus status) const {
    status.active_calls = static_cast<std::uint32_t>(call_count());
    if (host->emit_status) host->emit_status(SipStatusEvent{spec.id, std::move(status)});
}

SipRegStatus Runtime::status() const {
    SipRegStatus s;
    {
        std::lock_guard lock(status_mu_);
        s = status_;
    }
    s.active_calls = static_cast<std::uint32_t>(call_count());
    return s;
}

std::size_t Runtime::call_count() const {
    std::lock_guard lock(calls_mu_);
    return calls_.size();
}

// The caller gets shared ownership, so the call stays alive even if another thread removes it from
// the map meanwhile.
std::shared_ptr<SipCall> Runtime::find_call(const std::string& key) const {
    std::lock_guard lock(calls_mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? nullptr : it->second;
}

// An empty slot means either that the line is full or that the dialog is already admitted; the
// caller can't tell which. With `max_calls` 2, one registered call and one held place make 1 + 1
// >= 2, so the next dialog is turned away.
CallSlot Runtime::take_slot(const std::string& dialog_id) {
    {
        std::lock_guard lock(calls_mu_);
        if (calls_.size() + slots_held_.size() >= spec.config.max_calls) return CallSlot{};
        // One admission per dialog: a dialog already admitted takes no second place.
        if (!slots_held_.insert(dialog_id).second) return CallSlot{};
    }
    return CallSlot(shared_from_this(), dialog_id);
}

std::size_t Runtime::test_slots_held() const {
    std::lock_guard lock(calls_mu_);
    return slots_held_.size();
}

void Runtime::insert_call(const std::string& key, std::shared_ptr<SipCall> call, CallSlot slot) {
    std::shared_ptr<Runtime> handed;  // let go of after the lock
    std::lock_guard lock(calls_mu_);
    calls_[key] = std::move(call);
    // A slot that is empty or belongs to another runtime is left alone; in the second case its own
    // destructor gives the place back there.
    if (slot.rt_.get() == this) {
        slots_held_.erase(slot.dialog_id_);
        // Handed over to the call: the slot's destructor gives nothing back.
        handed = std::exchange(slot.rt_, nullptr);
    }
}

CallSlot& CallSlot::operator=(CallSlot&& other) noexcept {
    if (this != &other) {
        // The place held so far is given back before the new one is taken over; the
        // self-assignment check keeps a slot from releasing the place it is meant to keep.
        release();
        rt_ = std::exchange(other.rt_, nullptr);
        dialog_id_ = std::move(other.dialog_id_);
    }
    return *this;
}

void CallSlot::release() {
    if (!rt_) return;
    {
        // Gone already when its dialog ended during the admission.
        std::lock_guard lock(rt_->calls_mu_);
        rt_->slots_held_.erase(dialog_id_);
    }
    // Reset only after the lock's scope has closed: this may be the last reference, and destroying
    // the runtime destroys the mutex too.
    rt_.reset();
}

// When two threads remove the same key, one gets the call and the other null, so the result tells
// who does the clean-up.
std::shared_ptr<SipCall> Runtime::remove_call(const std::string& key) {
    std::lock_guard lock(calls_mu_);
    auto it = calls_.find(key);
    if (it == calls_.end()) return nullptr;
    auto call = std::move(it->second);
    calls_.erase(it);
    return call;
}

std::vector<std::shared_ptr<SipCall>> Runtime::calls_snapshot() const {
    std::lock_guard lock(calls_mu_);
    std::vector<std::shared_ptr<SipCall>> out;
    for (const auto& [k, c] : calls_) out.push_back(c);
    return out;
}

void Runtime::mark_ended(const std::string& dialog_id) {
    {
        // The caller has left: the place its admission holds goes back to the line now, not when
        // the admission, which may still wait for the agent's session, notices.
        std::lock_guard lock(calls_mu_);
        slots_held_.erase(dialog_id);
    }
    const auto now = host->clock->now();
    std::lock_guard lock(ended_mu_);
    // Marks are appended in time order, so checking the front is enough. With 1024 marks stored,
    // the oldest goes before the new one is added, which keeps the size at 1024.
    while (!ended_.empty() && (ended_.size() >= kEndedMax || now - ended_.front().second > kEndedKeep)) {
        ended_.pop_front();
    }
    ended_.emplace_back(dialog_id, now);
}

bool Runtime::take_ended(const std::string& dialog_id) {
    std::lock_guard lock(ended_mu_);
    auto it = std::find_if(ended_.begin(), ended_.end(), [&](const auto& e) { return e.first == dialog_id; });
    if (it == ended_.end()) return false;
    ended_.erase(it);
    return true;
}

std::size_t Runtime::test_ended_count() const {
    std::lock_guard lock(ended_mu_);
    return ended_.size();
}

bool AnswerBudget::take(runtime::Clock::time_point now) {
    std::lock_guard lock(mu_);
    // The window opens with the first request that comes a second or more after the previous
    // opening, not on whole clock seconds. With a limit of 20, the 21st request in a window gets
    // false and leaves the count at 20.
    if (now - window_ >= std::chrono::seconds(1)) {
        window_ = now;
        used_ = 0;
    }
    if (used_ >= per_second_) return false;
    ++used_;
    return true;
}

void Runtime::set_local_ip(std::optional<IpAddress> ip) {
    std::lock_guard lock(addr_mu_);
    local_ip_ = ip;
}
std::optional<IpAddress> Runtime::local_ip() const {
    std::lock_guard lock(addr_mu_);
    return local_ip_;
}
void Runtime::set_public_ip(IpAddress ip) {
    std::lock_guard lock(addr_mu_);
    public_ip_ = ip;
}
std::optional<IpAddress> Runtime::public_ip() const {
    std::lock_guard lock(addr_mu_);
    return public_ip_;
}
// Reads the two addresses under separate locks, so an update may fall between them.
IpAddress Runtime::media_ip() const { return choose_media_ip(local_ip(), public_ip()); }
void Runtime::set_trusted(std::set<IpAddress> addresses) {
    std::lock_guard lock(addr_mu_);
    trusted_ = std::move(addresses);
}
bool Runtime::trusted(const IpAddress& address) const {
    std::lock_guard lock(addr_mu_);
    IpAddress a = address;
    // A dual-stack socket reports IPv4 peers in IPv4-mapped IPv6 form; unwrapping lets them match
    // plain IPv4 entries. `set_trusted` converts nothing, so its entries must be plain already.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return trusted_.contains(a);
}
void Runtime::set_signalling(std::optional<SipEndpoint> local) {
    std::lock_guard lock(addr_mu_);
    signalling_ = local;
}
std::optional<SipEndpoint> Runtime::signalling() const {
    std::lock_guard lock(addr_mu_);
    return signalling_;
}

void Runtime::set_endpoint(std::weak_ptr<Endpoint> endpoint) {
    std::lock_guard lock(addr_mu_);
    endpoint_ = std::move(endpoint);
}
std::shared_ptr<Endpoint> Runtime::test_endpoint() const {
    std::lock_guard lock(addr_mu_);
    return endpoint_.lock();
}

void Runtime::close_for_calls() {
    // Only the first caller gets past the exchange. The flag is set before the callback is read,
    // the reverse of the order in `on_close`, so at least one side sees the other.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    auto self = shared_from_this();
    boost::asio::post(strand, [self] {
        std::function<void()> refuse;
        {
            std::lock_guard lock(self->close_mu_);
            refuse = self->refuse_unanswered_;
        }
        // Called on a copy outside `close_mu_`, so the callback may itself use `on_close`.
        if (refuse) refuse();
    });
}

// When closing overlaps with this call, both sides may post the callback, so it must tolerate
// running twice.
void Runtime::on_close(std::function<void()> refuse_unanswered) {
    {
        std::lock_guard lock(close_mu_);
        refuse_unanswered_ = refuse_unanswered;
    }
    // Closed before this stack began: what it takes meanwhile is refused as well.
    if (closed_for_calls() && refuse_unanswered) boost::asio::post(strand, std::move(refuse_unanswered));
}

// Serves both ways of waiting: the notifier for `wait_wake`, and the source behind tokens from
// `wake_token`. The source is taken out, so later tokens don't start out cancelled by this
// wake-up.
void Runtime::wake() {
    std::optional<runtime::CancelSource> waiting;
    {
        std::lock_guard lock(wake_mu_);
        woken_ = true;
        notifier_.wake_locked();
        waiting = std::exchange(wake_source_, std::nullopt);
    }
    if (waiting) waiting->cancel();  // outside the lock: its callbacks run here
}

runtime::CancelToken Runtime::wake_token() {
    std::lock_guard lock(wake_mu_);
    if (woken_) {
        // A pending wake-up ends the wait at once (nothing is registered on this source yet).
        runtime::CancelSource now;
        now.cancel();
        return now.token();
    }
    // Tokens requested before the next wake-up share one source and are cancelled together.
    if (!wake_source_) wake_source_.emplace();
    return wake_source_->token();
}

bool Runtime::take_wake() {
    std::lock_guard lock(wake_mu_);
    return std::exchange(woken_, false);
}

// A host clock without steady timers needs `park_until`, which follows that clock's own time.
asio::awaitable<bool> Runtime::wait_wake(runtime::Clock::time_point deadline) {
    runtime::Clock& clock = *host->clock;
    if (clock.uses_steady_timers()) {
        auto parked = notifier_.park(wake_mu_, [this] { return woken_; }, deadline);
        co_await std::move(parked);
    } else {
        std::function<bool()> ready = [this] { return woken_; };
        auto parked = runtime::detail::park_until(notifier_, wake_mu_, std::move(ready), clock, deadline);
        co_await std::move(parked);
    }
    std::lock_guard lock(wake_mu_);
    // Reads the flag rather than the reason the wait ended, so a wake-up landing just after the
    // deadline still counts and is consumed.
    co_return std::exchange(woken_, false);
}

bool is_public(const IpAddress& ip) {
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        if (b[0] == 10 || b[0] == 127) return false;
        // The mask keeps the top four bits, so second bytes 16 to 31 match: 20 & 0xF0 = 16, while
        // 32 & 0xF0 = 32.
        if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
        if (b[0] == 192 && b[1] == 168) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        // Second bytes 64 to 127 match: 100 & 0xC0 = 64, but 128 & 0xC0 = 128.
        if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;
        return true;
    }
    const auto v6 = ip.to_v6();
    if (v6.is_loopback()) return false;
    const auto b = v6.to_bytes();
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
    // Dropping the lowest bit matches both 0xFC and 0xFD.
    if ((b[0] & 0xFE) == 0xFC) return false;
    return true;
}

// The public address wins only when the local one is private and the other is really public. A
// private "public" address, as a registrar on the same network may report, leaves the local one in
// place.
IpAddress choose_media_ip(std::optional<IpAddress> local, std::optional<IpAddress> public_ip) {
    const IpAddress candidate = local.value_or(asio::ip::make_address_v4("127.0.0.1"));
    if (!public_ip || *public_ip == candidate) return candidate;
    if (is_public(candidate)) return candidate;
    if (!is_public(*public_ip)) return candidate;
    return *public_ip;
}

std::optional<IpAddress> local_ip_for(const SipEndpoint& to) {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    boost::system::error_code ec;
    s.open(to.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (ec) return std::nullopt;
    // Connecting a UDP socket sends nothing; it makes the system choose a route and bind the
    // matching local address, read below. The calls are synchronous, so `io` never has to run.
    s.connect(to, ec);
    if (ec) return std::nullopt;
    const auto local = s.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.address();
}

}  // namespace vortell::telephony::sip
