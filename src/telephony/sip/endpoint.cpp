#include "telephony/sip/endpoint.h"

#include <sys/time.h>

#include <algorithm>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/util.h"
#include "telephony/sip/request_check.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;

namespace {

spdlog::logger& wire_log() {
    static auto& l = log::get("sip");
    return l;
}


std::string text_of(osip_message_t* msg) {
    char* buf = nullptr;
    std::size_t len = 0;
    if (osip_message_to_str(msg, &buf, &len) != OSIP_SUCCESS || buf == nullptr) return {};
    std::string out(buf, len);
    osip_free(buf);
    return out;
}

osip_message_t* osip_from_text(const std::string& text) {
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != OSIP_SUCCESS) return nullptr;
    if (osip_message_parse(m, text.data(), text.size()) != OSIP_SUCCESS) {
        osip_message_free(m);
        return nullptr;
    }
    return m;
}

// Masks every run of six or more digits (with a leading '+') as a phone number would be.
std::string mask_numbers(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t j = i;
        if (line[j] == '+') ++j;
        std::size_t k = j;
        while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
        if (k - j >= 6) {
            out += util::mask_phone(line.substr(i, k - i));
            i = k;
        } else {
            out.push_back(line[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string loggable(std::string_view text) {
    std::string out;
    const auto head_end = text.find("\r\n\r\n");
    std::string_view head = text.substr(0, head_end);
    const std::size_t body = head_end == std::string_view::npos ? 0 : text.size() - head_end - 4;
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        const auto colon = line.find(':');
        const std::string_view name = colon == std::string_view::npos ? std::string_view{} : util::trim(line.substr(0, colon));
        if (ascii::iequals(name, "authorization") || ascii::iequals(name, "proxy-authorization")) {
            out += name;
            out += ": ***";
        } else {
            out += mask_numbers(line);
        }
        out += "\n";
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 2);
    }
    if (body > 0) out += fmt::format("[corp: {} octeți]", body);
    return out;
}

struct EndpointImpl final : Endpoint, std::enable_shared_from_this<EndpointImpl> {
    struct Client {
        std::optional<ClientResult> result;
        std::shared_ptr<asio::steady_timer> wake;
        SipEndpoint to;
        std::string text;  // sent (and retransmitted) exactly as written
        osip_transaction_t* tr = nullptr;
    };
    struct Server {
        std::shared_ptr<ServerTx> tx;
        osip_transaction_t* tr = nullptr;
        std::string last_text;  // the last answer, as written
    };

    EndpointImpl(asio::any_io_executor strand, std::shared_ptr<Transport> transport, Options options)
        : strand_(std::move(strand)), transport_(std::move(transport)), options_(std::move(options)), timer_(strand_) {
        init_osip();
        osip_init(&osip_);
        osip_set_application_context(osip_, this);
        osip_set_cb_send_message(osip_, &EndpointImpl::cb_send);
        for (int t = OSIP_NICT_STATUS_1XX_RECEIVED; t <= OSIP_NICT_STATUS_6XX_RECEIVED; ++t) {
            osip_set_message_callback(osip_, t, &EndpointImpl::cb_client_status);
        }
        for (int t = 0; t < OSIP_KILL_CALLBACK_COUNT; ++t) osip_set_kill_transaction_callback(osip_, t, &EndpointImpl::cb_kill);
        for (int t = 0; t < OSIP_TRANSPORT_ERROR_CALLBACK_COUNT; ++t) {
            osip_set_transport_error_callback(osip_, t, &EndpointImpl::cb_transport_error);
        }
    }

    ~EndpointImpl() override { release(); }

    void begin() {
        std::weak_ptr<EndpointImpl> weak = shared_from_this();
        Transport::Handlers h;
        h.on_message = [weak](std::string text, const SipEndpoint& from) {
            if (auto self = weak.lock()) self->incoming(std::move(text), from);
        };
        h.on_closed = [weak](std::string reason) {
            if (auto self = weak.lock()) {
                if (self->on_closed_ && !self->shut_) self->on_closed_(std::move(reason));
            }
        };
        transport_->start(std::move(h));
    }

    // ---- Endpoint ----
    asio::any_io_executor strand() const override { return strand_; }
    const Options& options() const override { return options_; }
    SipTransport kind() const override { return transport_->kind(); }
    SipEndpoint local() const override { return transport_->local(); }

    std::string via() const override {
        const auto l = local();
        const std::string host = l.address().is_v6() ? "[" + l.address().to_string() + "]" : l.address().to_string();
        const char* proto = kind() == SipTransport::udp ? "UDP" : kind() == SipTransport::tcp ? "TCP" : "TLS";
        return fmt::format("SIP/2.0/{} {}:{};branch=z9hG4bK{};rport", proto, host, l.port(), random_token(20));
    }

    void on_request(std::function<void(std::shared_ptr<ServerTx>)> handler) override { on_request_ = std::move(handler); }
    void on_screen(std::function<Screening(const ServerTx&)> screen) override { screen_ = std::move(screen); }
    std::size_t test_server_transactions() const override { return servers_.size(); }
    void on_closed(std::function<void(std::string)> handler) override { on_closed_ = std::move(handler); }
    void on_cancelled(std::function<void(std::string)> handler) override { on_cancelled_ = std::move(handler); }

    asio::awaitable<ClientResult> request(SipMessage req, std::optional<SipEndpoint> to) override {
        if (shut_) co_return std::unexpected(StackError{StackError::Kind::stopped, "stiva SIP oprită"});
        req.set("Max-Forwards", "70");
        req.set("User-Agent", options_.user_agent);
        const std::string text = req.to_text();
        osip_message_t* m = osip_from_text(text);
        if (m == nullptr) co_return std::unexpected(StackError{StackError::Kind::invalid, "cerere SIP invalidă"});
        osip_transaction_t* tr = nullptr;
        if (osip_transaction_init(&tr, NICT, osip_, m) != OSIP_SUCCESS || tr == nullptr) {
            osip_message_free(m);
            co_return std::unexpected(StackError{StackError::Kind::invalid, "tranzacția nu a putut fi creată"});
        }
        auto client = std::make_shared<Client>();
        client->wake = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
        client->to = to.value_or(options_.target);
        client->text = text;
        client->tr = tr;
        clients_[tr->transactionid] = client;
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(m));
        pump();
        while (!client->result) {
            client->wake->expires_at(asio::steady_timer::time_point::max());
            auto wait = client->wake->async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(wait);
            if (client->result) break;
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                co_return std::unexpected(StackError{StackError::Kind::cancelled, "cerere anulată"});
            }
        }
        co_return std::move(*client->result);
    }

    void send_raw(const std::string& text, const SipEndpoint& to) override {
        if (shut_) return;
        if (wire_log().should_log(log::Level::debug)) {
            wire_log().debug("sip[{}]: trimis către {}:{}\n{}", options_.label, to.address().to_string(), to.port(), loggable(text));
        }
        transport_->send(text, to);
    }

    void shutdown() override {
        if (shut_) return;
        shut_ = true;
        transport_->close();
        timer_.cancel();
        for (auto& [id, c] : clients_) {
            if (!c->result) c->result = std::unexpected(StackError{StackError::Kind::stopped, "stiva SIP oprită"});
            c->wake->cancel();
        }
        release();
    }

    bool is_shut_down() const override { return shut_; }

    // ---- internals ----

    void release() {
        if (osip_ == nullptr) return;
        std::vector<osip_transaction_t*> all;
        for (auto& [id, c] : clients_) {
            if (c->tr) all.push_back(c->tr);
        }
        for (auto& [id, s] : servers_) {
            if (s.tr) all.push_back(s.tr);
        }
        for (auto* tr : dead_) {
            if (std::find(all.begin(), all.end(), tr) == all.end()) all.push_back(tr);
        }
        for (auto* tr : all) osip_transaction_free(tr);
        clients_.clear();
        servers_.clear();
        dead_.clear();
        osip_release(osip_);
        osip_ = nullptr;
    }

    static EndpointImpl* of(osip_transaction_t* tr) {
        return static_cast<EndpointImpl*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
    }

    static int cb_send(osip_transaction_t* tr, osip_message_t* msg, char*, int, int) {
        auto* self = of(tr);
        if (self->shut_) return -1;
        // Our own text goes out, not libosip2's re-serialisation of it (which changes the
        // spelling of header names).
        SipEndpoint to = self->options_.target;
        std::string text;
        if (auto c = self->clients_.find(tr->transactionid); c != self->clients_.end()) {
            to = c->second->to;
            text = c->second->text;
        }
        if (tr->ctx_type == IST || tr->ctx_type == NIST) {
            auto it = self->servers_.find(tr->transactionid);
            if (it == self->servers_.end()) return -1;
            to = it->second.tx->source_;
            text = it->second.last_text;
        }
        if (text.empty()) text = text_of(msg);
        self->send_raw(text, to);
        return OSIP_SUCCESS;
    }

    static void cb_client_status(int type, osip_transaction_t* tr, osip_message_t* msg) {
        auto* self = of(tr);
        auto it = self->clients_.find(tr->transactionid);
        if (it == self->clients_.end()) return;
        if (type == OSIP_NICT_STATUS_1XX_RECEIVED) return;
        auto parsed = parse_message(text_of(msg));
        if (!parsed) return;
        if (!it->second->result) {
            it->second->result = std::move(*parsed);
            it->second->wake->cancel();
        }
    }

    static void cb_kill(int, osip_transaction_t* tr) {
        auto* self = of(tr);
        if (auto it = self->clients_.find(tr->transactionid); it != self->clients_.end()) {
            if (!it->second->result) it->second->result = std::unexpected(StackError{StackError::Kind::timeout, "tranzacția a expirat fără răspuns"});
            it->second->wake->cancel();
            it->second->tr = nullptr;
            self->clients_.erase(it);
        }
        if (auto it = self->servers_.find(tr->transactionid); it != self->servers_.end()) {
            it->second.tx->transaction_id_ = -1;
            self->servers_.erase(it);
        }
        self->dead_.push_back(tr);
    }

    static void cb_transport_error(int, osip_transaction_t* tr, int) {
        auto* self = of(tr);
        if (auto it = self->clients_.find(tr->transactionid); it != self->clients_.end()) {
            if (!it->second->result) {
                it->second->result = std::unexpected(StackError{StackError::Kind::transport, "eroare de transport"});
            }
            it->second->wake->cancel();
        }
    }

    void pump() {
        if (pumping_ || osip_ == nullptr) return;
        pumping_ = true;
        for (int round = 0; round < 3; ++round) {
            osip_timers_ict_execute(osip_);
            osip_timers_ist_execute(osip_);
            osip_timers_nict_execute(osip_);
            osip_timers_nist_execute(osip_);
            osip_ict_execute(osip_);
            osip_ist_execute(osip_);
            osip_nict_execute(osip_);
            osip_nist_execute(osip_);
        }
        pumping_ = false;
        for (auto* tr : dead_) osip_transaction_free(tr);
        dead_.clear();
        arm();
    }

    void arm() {
        if (shut_ || osip_ == nullptr) return;
        if (clients_.empty() && servers_.empty()) return;
        struct timeval tv{};
        osip_timers_gettimeout(osip_, &tv);
        auto wait = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        wait = std::clamp(wait, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
        timer_.expires_after(wait);
        std::weak_ptr<EndpointImpl> weak = shared_from_this();
        timer_.async_wait([weak](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->pump();
        });
    }

    void incoming(std::string text, const SipEndpoint& from) {
        if (shut_) return;
        if (wire_log().should_log(log::Level::debug)) {
            wire_log().debug("sip[{}]: primit de la {}:{}\n{}", options_.label, from.address().to_string(), from.port(),
                             loggable(text));
        }
        if (text.size() > kMaxMessageBytes) return;
        osip_event_t* evt = osip_parse(text.data(), text.size());
        if (evt == nullptr) return;
        if (evt->sip == nullptr) {
            osip_event_free(evt);
            return;
        }
        if (MSG_IS_RESPONSE(evt->sip)) {
            if (osip_find_transaction_and_add_event(osip_, evt) != OSIP_SUCCESS) osip_event_free(evt);
            pump();
            return;
        }
        auto parsed = parse_message(text);
        if (!parsed || evt->sip->call_id == nullptr || evt->sip->cseq == nullptr || evt->sip->from == nullptr ||
            evt->sip->to == nullptr || osip_list_size(&evt->sip->vias) == 0) {
            osip_event_free(evt);
            return;
        }
        auto tx = std::make_shared<ServerTx>();
        tx->endpoint_ = shared_from_this();
        tx->request_ = std::move(*parsed);
        tx->source_ = from;
        tx->own_connection_ = transport_->own_connection();
        const auto to_tag = header_param(tx->request_.header("to").value_or(""), "tag");
        tx->local_tag_ = to_tag && !to_tag->empty() ? *to_tag : random_token(16);
        if (MSG_IS_ACK(evt->sip)) {
            // An ACK to a non-2xx answer belongs to its INVITE transaction; one to a 2xx to the
            // dialog.
            if (osip_find_transaction_and_add_event(osip_, evt) == OSIP_SUCCESS) {
                pump();
                return;
            }
            osip_event_free(evt);
            if (on_request_) on_request_(tx);
            return;
        }
        if (osip_find_transaction_and_add_event(osip_, evt) == OSIP_SUCCESS) {  // a retransmission
            pump();
            return;
        }
        const bool invite = MSG_IS_INVITE(evt->sip);
        if (invite && answered_before(tx->request_)) {
            // A copy of an INVITE we already accepted (the peer sent it again before our answer
            // reached it, or lost that answer): its dialog sends the same 2xx again.
            osip_event_free(evt);
            tx->repeat_ = true;
            if (on_request_) on_request_(tx);
            return;
        }
        // A stranger's INVITE is decided before anything is kept or sent for it.
        if (invite && screen_ && !tx->own_connection_) {
            const Screening verdict = screen_(*tx);
            if (!verdict.accept) {
                osip_event_free(evt);
                if (verdict.answer != 0) respond_stateless(*tx, verdict.answer);
                return;
            }
        }
        // A request that cannot be read exactly gets one error and nothing more.
        const auto head_end = text.find("\r\n\r\n");
        const std::size_t body_bytes = head_end == std::string::npos ? 0 : text.size() - head_end - 4;
        if (auto fault = check_request(tx->request_, request_version(text), body_bytes)) {
            osip_event_free(evt);
            wire_log().debug("sip[{}]: cerere {} respinsă ({}): {}", options_.label, tx->request_.method, fault->code,
                            fault->why);
            respond_stateless(*tx, fault->code);
            return;
        }
        osip_transaction_t* tr = osip_create_transaction(osip_, evt);
        if (tr == nullptr) {
            osip_event_free(evt);
            return;
        }
        osip_transaction_add_event(tr, evt);
        tx->transaction_id_ = tr->transactionid;
        servers_[tr->transactionid] = Server{tx, tr, {}};
        pump();
        if (tx->request_.method == "CANCEL" && cancel_pending(*tx)) return;
        if (invite) tx->respond(100);
        if (on_request_) on_request_(tx);
    }

    // Answers a CANCEL whose INVITE still waits for its final answer: 200 to the CANCEL, 487 to
    // the INVITE. False when it matches no such INVITE.
    bool cancel_pending(ServerTx& cancel) {
        const auto branch = header_param(cancel.request().header("via").value_or(""), "branch");
        const auto call_id = cancel.request().header("call-id");
        for (auto& [id, s] : servers_) {
            const auto& r = s.tx->request();
            if (r.method != "INVITE" || s.tx->answered()) continue;
            if (r.header("call-id") != call_id) continue;
            if (header_param(r.header("via").value_or(""), "branch") != branch) continue;
            auto invite = s.tx;
            cancel.respond(200);
            invite->respond(487);
            if (on_cancelled_ && call_id) on_cancelled_(*call_id);
            return true;
        }
        return false;
    }

    // An INVITE's server transaction ends with its 2xx answer, yet copies of that INVITE may
    // still arrive (a proxy retransmits until it sees our first answer, and that can cross the
    // 200). They are recognised for 64 × T1 by their top Via's branch and Call-ID, so they never
    // become a second call.
    static constexpr std::chrono::seconds kAcceptedKeep{32};

    static std::string accepted_key(const SipMessage& invite) {
        return header_param(invite.header("via").value_or(""), "branch").value_or("") + " " +
               invite.header("call-id").value_or("");
    }

    void remember_accepted(const SipMessage& invite) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(accepted_, [&](const auto& kv) { return kv.second <= now; });
        accepted_[accepted_key(invite)] = now + kAcceptedKeep;
    }

    bool answered_before(const SipMessage& invite) const {
        auto it = accepted_.find(accepted_key(invite));
        return it != accepted_.end() && it->second > std::chrono::steady_clock::now();
    }

    // An answer to `tx`'s request as written on the wire.
    SipMessage answer_to(const ServerTx& tx, std::uint16_t code, const std::vector<SipHeader>& headers,
                         std::string body) const {
        SipMessage r;
        r.status = code;
        r.reason = std::string(reason_phrase(code));
        const auto& q = tx.request_;
        for (const auto& v : q.all("via")) r.add("Via", v);
        r.add("From", q.header("from").value_or(""));
        std::string to = q.header("to").value_or("");
        if (code > 100 && !header_param(to, "tag")) to += ";tag=" + tx.local_tag_;
        r.add("To", to);
        r.add("Call-ID", q.header("call-id").value_or(""));
        r.add("CSeq", q.header("cseq").value_or(""));
        for (const auto& h : headers) r.add(h.name, h.value);
        r.add("User-Agent", options_.user_agent);
        r.body = std::move(body);
        return r;
    }

    void respond_stateless(const ServerTx& tx, std::uint16_t code) override {
        if (shut_) return;
        send_raw(answer_to(tx, code, {}, {}).to_text(), tx.source_);
    }

    std::string respond(ServerTx& tx, std::uint16_t code, const std::vector<SipHeader>& headers, std::string body) {
        if (shut_ || tx.transaction_id_ <= 0 || tx.final_sent_) return {};
        auto it = servers_.find(tx.transaction_id_);
        if (it == servers_.end()) return {};
        const auto& q = tx.request_;
        std::string text = answer_to(tx, code, headers, std::move(body)).to_text();
        osip_message_t* m = osip_from_text(text);
        if (m == nullptr) return {};
        if (code >= 200) tx.final_sent_ = true;
        if (code >= 200 && code < 300 && q.method == "INVITE") remember_accepted(q);
        it->second.last_text = text;
        osip_event_t* evt = osip_new_outgoing_sipmessage(m);
        evt->transactionid = it->second.tr->transactionid;
        osip_transaction_add_event(it->second.tr, evt);
        pump();
        return text;
    }

    asio::any_io_executor strand_;
    std::shared_ptr<Transport> transport_;
    Options options_;
    osip_t* osip_ = nullptr;
    asio::steady_timer timer_;
    bool shut_ = false;
    bool pumping_ = false;
    std::function<void(std::shared_ptr<ServerTx>)> on_request_;
    std::function<Screening(const ServerTx&)> screen_;
    std::function<void(std::string)> on_closed_;
    std::function<void(std::string)> on_cancelled_;
    std::map<int, std::shared_ptr<Client>> clients_;
    std::map<int, Server> servers_;
    std::map<std::string, std::chrono::steady_clock::time_point> accepted_;  // INVITEs answered 2xx
    std::vector<osip_transaction_t*> dead_;
};

std::string ServerTx::respond(std::uint16_t code, const std::vector<SipHeader>& headers, std::string body) {
    auto ep = std::static_pointer_cast<EndpointImpl>(endpoint_.lock());
    if (!ep) return {};
    return ep->respond(*this, code, headers, std::move(body));
}

std::shared_ptr<Endpoint> Endpoint::create(asio::any_io_executor strand, std::shared_ptr<Transport> transport,
                                           Options options) {
    auto ep = std::make_shared<EndpointImpl>(std::move(strand), std::move(transport), std::move(options));
    ep->begin();
    return ep;
}

}  // namespace vortell::telephony::sip
