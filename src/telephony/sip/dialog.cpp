#include "telephony/sip/dialog.h"

#include "telephony/sip/caller_identity.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace vortell::telephony::sip {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {
constexpr milliseconds kT1{500};
constexpr milliseconds kT2{4000};
constexpr milliseconds kAckWait{32000};  // 64 × T1
}  // namespace

Dialog::Dialog(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<ServerTx> invite, std::string contact)
    : endpoint_(std::move(endpoint)), invite_(std::move(invite)), contact_(std::move(contact)) {
    const SipMessage& r = invite_->request();
    call_id_ = r.header("call-id").value_or("");
    local_tag_ = random_token(16);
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
        all.insert(all.begin(), SipHeader{"Contact", "<" + contact_ + ">"});
        if (code >= 200) {
            all.push_back(SipHeader{"Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, REFER"});
            for (const auto& rr : invite_->request().all("record-route")) all.push_back(SipHeader{"Record-Route", rr});
        }
    }
    const std::string text = invite_->respond(code, all, std::move(body), local_tag_);
    if (text.empty()) return false;
    if (code >= 300) {
        terminate(EndCause::refused);
    } else if (code >= 200 && endpoint_->kind() == SipTransport::udp) {
        retransmit(std::make_shared<std::string>(text), kT1, std::chrono::steady_clock::now() + kAckWait);
    }
    return true;
}

void Dialog::retransmit(std::shared_ptr<std::string> text, milliseconds interval,
                        std::chrono::steady_clock::time_point give_up) {
    if (!retransmit_timer_) retransmit_timer_ = std::make_shared<asio::steady_timer>(endpoint_->strand());
    retransmit_timer_->expires_after(interval);
    std::weak_ptr<Endpoint> weak_ep = endpoint_;
    retransmit_timer_->async_wait([this, weak_ep, text, interval, give_up, timer = retransmit_timer_](
                                      boost::system::error_code ec) {
        if (ec || acked_ || state_ == DialogState::terminated) return;
        auto ep = weak_ep.lock();
        if (!ep || ep->is_shut_down()) return;
        if (std::chrono::steady_clock::now() >= give_up) {
            // No ACK: the caller is gone (§13.3.1.4).
            terminate(EndCause::timeout);
            return;
        }
        ep->send_raw(*text, peer_);
        retransmit(text, std::min(interval * 2, kT2), give_up);
    });
}

void Dialog::on_ack() {
    acked_ = true;
    if (retransmit_timer_) retransmit_timer_->cancel();
    DialogState expected = DialogState::early;
    state_.compare_exchange_strong(expected, DialogState::confirmed);
}

bool Dialog::terminate(EndCause cause) {
    if (state_.exchange(DialogState::terminated) == DialogState::terminated) return false;
    cause_ = cause;
    if (retransmit_timer_) retransmit_timer_->cancel();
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
    m.add("Contact", "<" + contact_ + ">");
    return m;
}

asio::awaitable<ClientResult> Dialog::send(SipMessage request) {
    if (state_ == DialogState::terminated && request.method != "BYE") {
        co_return std::unexpected(StackError{StackError::Kind::other, "dialog încheiat"});
    }
    const bool bye = request.method == "BYE";
    std::optional<SipEndpoint> to;
    if (endpoint_->kind() == SipTransport::udp) to = peer_;
    auto sending = endpoint_->request(std::move(request), to);
    auto result = co_await std::move(sending);
    if (bye) terminate(EndCause::our_bye);
    co_return result;
}

bool Dialog::accept_cseq(std::uint32_t cseq) {
    if (cseq <= remote_cseq_) return false;
    remote_cseq_ = cseq;
    return true;
}

asio::awaitable<ClientResult> send_in_dialog(std::shared_ptr<Dialog> dialog, std::string method,
                                             std::vector<SipHeader> headers, std::string body) {
    auto work = [dialog, method = std::move(method), headers = std::move(headers),
                 body = std::move(body)]() mutable -> asio::awaitable<ClientResult> {
        SipMessage request = dialog->make_request(method);
        for (auto& h : headers) request.add(h.name, std::move(h.value));
        request.body = std::move(body);
        co_return co_await dialog->send(std::move(request));
    };
    auto on_strand = asio::co_spawn(dialog->endpoint()->strand(), std::move(work), asio::use_awaitable);
    co_return co_await std::move(on_strand);
}

}  // namespace vortell::telephony::sip
