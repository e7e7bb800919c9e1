#include "telephony/sip/dialog.h"

#include "telephony/sip/caller_identity.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/runtime/timeout.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr milliseconds kT1{500};
constexpr milliseconds kT2{4000};

spdlog::logger& dialog_log() {
    static auto& l = log::get("telephony.sip");
    return l;
}

}  // namespace

Dialog::Dialog(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<ServerTx> invite, Options options)
    : endpoint_(std::move(endpoint)), invite_(std::move(invite)), options_(std::move(options)) {
    const SipMessage& r = invite_->request();
    call_id_ = r.header("call-id").value_or("");
    local_tag_ = invite_->local_tag();
    const std::string from = r.header("from").value_or("");
    remote_tag_ = header_param(from, "tag").value_or("");
    remote_uri_ = from;
    local_uri_ = r.header("to").value_or("");
    remote_target_ = addr_uri(r.header("contact").value_or(""));
    if (remote_target_.empty()) remote_target_ = addr_uri(from);
    // The route set of a server dialog is the Record-Route list in its order (§12.1.1).
    for (const auto& rr : r.all("record-route")) {
        for (const auto& piece : split_addresses(rr)) route_set_.push_back(piece);
    }
    peer_ = invite_->source();
    if (auto c = parse_cseq(r.header("cseq").value_or(""))) remote_cseq_ = c->number;
    local_cseq_ = 1 + randombytes_uniform(10000);
    id_ = fmt::format("{};{};{}", call_id_, local_tag_, remote_tag_);
}

bool Dialog::answer(std::uint16_t code, const std::vector<SipHeader>& headers, std::string body) {
    if (state_ == DialogState::terminated && code >= 200) return false;
    std::vector<SipHeader> all = headers;
    if (code > 100 && code < 300) {
        all.insert(all.begin(), SipHeader{"Contact", "<" + options_.contact + ">"});
        if (code >= 200) {
            all.push_back(SipHeader{"Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, REFER"});
            for (const auto& rr : invite_->request().all("record-route")) all.push_back(SipHeader{"Record-Route", rr});
        }
    }
    std::string text = invite_->respond(code, all, std::move(body));
    if (text.empty()) return false;
    if (code >= 300) {
        terminate(EndCause::refused);
    } else if (code >= 200) {
        await_ack(remote_cseq_of_invite(), std::move(text));
    }
    return true;
}

void Dialog::answer_reinvite(const std::shared_ptr<ServerTx>& tx, std::uint16_t code,
                             const std::vector<SipHeader>& headers, std::string body) {
    std::vector<SipHeader> all = headers;
    const bool ok = code >= 200 && code < 300;
    if (ok) all.insert(all.begin(), SipHeader{"Contact", "<" + options_.contact + ">"});
    std::string text = tx->respond(code, all, std::move(body));
    if (text.empty() || !ok) return;
    if (auto c = parse_cseq(tx->request().header("cseq").value_or(""))) await_ack(c->number, std::move(text));
}

std::uint32_t Dialog::remote_cseq_of_invite() const {
    const auto c = parse_cseq(invite_->request().header("cseq").value_or(""));
    return c ? c->number : 0;
}

void Dialog::await_ack(std::uint32_t cseq, std::string text) {
    unacked_ = Unacked{cseq, std::move(text), false};
    const auto give_up = SteadyClock::now() + options_.ack_wait;
    // Over UDP the answer itself is repeated; a stream transport delivers it once, so only the
    // give-up remains.
    arm(endpoint_->kind() == SipTransport::udp ? kT1 : options_.ack_wait, give_up);
}

void Dialog::arm(milliseconds interval, SteadyClock::time_point give_up) {
    if (!ack_timer_) ack_timer_ = std::make_shared<asio::steady_timer>(endpoint_->strand());
    const auto at = std::min(SteadyClock::now() + interval, give_up);
    ack_timer_->expires_at(at);
    std::weak_ptr<Dialog> weak = weak_from_this();
    const std::uint32_t cseq = unacked_ ? unacked_->cseq : 0;
    ack_timer_->async_wait([weak, interval, give_up, cseq](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        // A ring already queued when the ACK came, a newer 2xx or the end finds nothing to do.
        if (!self->unacked_ || self->unacked_->acked || self->unacked_->cseq != cseq) return;
        if (self->state_ == DialogState::terminated) return;
        const auto& ep = self->endpoint_;
        if (ep->is_shut_down()) return;
        if (SteadyClock::now() >= give_up) {
            self->ack_timed_out();
            return;
        }
        ep->send_raw(self->unacked_->text, self->peer_);
        self->arm(std::min(interval * 2, kT2), give_up);
    });
}

void Dialog::ack_timed_out() {
    // No ACK: the caller never saw our answer or is gone. The session ends, with a BYE for the
    // other side in case it did see it (§13.3.1.4).
    dialog_log().warn("sip[{}]: niciun ACK pentru 200 OK în {} s; apelul se încheie", endpoint_->options().label,
                      options_.ack_wait.count() / 1000);
    unacked_->acked = true;
    terminate(EndCause::timeout);
    auto self = shared_from_this();
    auto bye = [self]() -> asio::awaitable<void> {
        auto sending = self->send(self->make_request("BYE"));
        auto sent = co_await std::move(sending);
        (void)sent;
    };
    asio::co_spawn(endpoint_->strand(), std::move(bye), asio::detached);
}

void Dialog::on_ack(std::uint32_t cseq) {
    if (unacked_ && unacked_->cseq == cseq && !unacked_->acked) {
        unacked_->acked = true;
        if (ack_timer_) ack_timer_->cancel();
    }
    DialogState expected = DialogState::early;
    state_.compare_exchange_strong(expected, DialogState::confirmed);
}

void Dialog::on_repeat(const ServerTx& copy) {
    if (!unacked_ || state_ == DialogState::terminated || endpoint_->is_shut_down()) return;
    const auto c = parse_cseq(copy.request().header("cseq").value_or(""));
    if (!c || c->number != unacked_->cseq) return;
    endpoint_->send_raw(unacked_->text, copy.source());
}

bool Dialog::terminate(EndCause cause) {
    if (state_.exchange(DialogState::terminated) == DialogState::terminated) return false;
    cause_ = cause;
    if (ack_timer_) ack_timer_->cancel();
    if (auto handler = std::move(on_end_)) handler(cause);
    return true;
}

std::optional<EndCause> Dialog::end_cause() const { return cause_; }

SipMessage Dialog::make_request(std::string_view method) const {
    SipMessage m;
    m.method = std::string(method);
    m.uri = remote_target_;
    m.add("Via", endpoint_->via());
    for (const auto& route : route_set_) m.add("Route", route);
    m.add("From", [&] {
        std::string to = local_uri_;
        if (!header_param(to, "tag")) to += ";tag=" + local_tag_;
        return to;
    }());
    m.add("To", remote_uri_);
    m.add("Call-ID", call_id_);
    m.add("CSeq", fmt::format("{} {}", ++local_cseq_, method));
    m.add("Contact", "<" + options_.contact + ">");
    return m;
}

asio::awaitable<ClientResult> Dialog::send(SipMessage request) {
    if (state_ == DialogState::terminated && request.method != "BYE") {
        co_return std::unexpected(StackError{StackError::Kind::dialog_ended, "dialog încheiat"});
    }
    auto self = shared_from_this();  // the dialog outlives the exchange
    const std::string method = request.method;
    const bool bye = method == "BYE";
    std::optional<SipEndpoint> to;
    if (endpoint_->kind() == SipTransport::udp) to = peer_;
    std::optional<Authorizer> auth;
    if (options_.credentials) auth.emplace(*options_.credentials);
    ClientResult result;
    for (int round = 0;; ++round) {
        auto sending = endpoint_->request(request, to);
        result = co_await std::move(sending);
        // A proxy or the carrier asks who we are: answered once, with a new CSeq and branch.
        const bool challenged = result && (result->status == 401 || result->status == 407);
        if (!challenged || !auth || round > 0 || !auth->take(*result)) break;
        request.set("Via", endpoint_->via());
        request.set("CSeq", fmt::format("{} {}", ++local_cseq_, method));
        auth->apply(request, method, request.uri);
    }
    if (bye) terminate(EndCause::our_bye);
    co_return result;
}

bool Dialog::accept_cseq(std::uint32_t cseq) {
    if (cseq <= remote_cseq_) return false;
    remote_cseq_ = cseq;
    return true;
}

namespace {

// On the dialog's signalling strand.
asio::awaitable<ClientResult> exchange(std::shared_ptr<Dialog> dialog, std::string method,
                                       std::vector<SipHeader> headers, std::string body) {
    SipMessage request = dialog->make_request(method);
    for (auto& h : headers) request.add(h.name, std::move(h.value));
    request.body = std::move(body);
    co_return co_await dialog->send(std::move(request));
}

}  // namespace

asio::awaitable<ClientResult> send_in_dialog(std::shared_ptr<Dialog> dialog, std::string method,
                                             std::vector<SipHeader> headers, std::string body) {
    // The caller (a BYE or REFER under a time limit) may be cancelled while the exchange runs on
    // the signalling strand: the cancellation reaches the exchange there, and the endpoint ends
    // it as cancelled.
    auto strand = dialog->endpoint()->strand();
    auto on_strand = runtime::run_on(std::move(strand),
                                     exchange(std::move(dialog), std::move(method), std::move(headers), std::move(body)));
    runtime::Waited<ClientResult> sent = co_await std::move(on_strand);
    if (sent.ended != runtime::Ended::value) {
        co_return std::unexpected(StackError{StackError::Kind::cancelled, "cerere anulată"});
    }
    co_return std::move(*sent.value);
}

}  // namespace vortell::telephony::sip
