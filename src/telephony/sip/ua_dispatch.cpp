// Requests from the carrier to the calls: each new server transaction goes to its dialog, to
// admission (a new INVITE), or gets a fixed answer; the end of a dialog reaches its call.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "telephony/sip/call.h"
#include "telephony/sip/ua.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;

namespace {

// The dialog has ended: its call learns it, or (no call yet) admission will.
void dialog_ended(const std::shared_ptr<Runtime>& rt, const std::shared_ptr<Stack>& stack, const std::string& id,
                  EndCause cause) {
    if (auto call = rt->remove_call(id)) {
        if (cause == EndCause::our_bye) {
            call->media()->stop();  // our own hang-up: the session ended the call itself
        } else {
            call->on_terminated(caller_hung_up(cause));
        }
        rt->emit_status();
    } else if (cause != EndCause::refused) {
        // Admission may still be under way (a refusal is its own doing: nothing to tell it).
        rt->mark_ended(id);
    }
    stack->dialogs.erase(id);
}

// The dialog `req` belongs to: by its To tag, or (a copy of a first INVITE, which has none) by its
// Call-ID and From tag.
std::shared_ptr<Dialog> dialog_of(const Stack& stack, const SipMessage& req) {
    const std::string call_id = req.header("call-id").value_or("");
    const std::string from_tag = header_param(req.header("from").value_or(""), "tag").value_or("");
    if (auto to_tag = header_param(req.header("to").value_or(""), "tag"); to_tag && !to_tag->empty()) {
        auto it = stack.dialogs.find(call_id + ";" + *to_tag + ";" + from_tag);
        return it == stack.dialogs.end() ? nullptr : it->second;
    }
    for (const auto& [id, d] : stack.dialogs) {
        if (d->call_id() == call_id && d->remote_tag() == from_tag) return d;
    }
    return nullptr;
}

// Decides about a new INVITE before it costs anything. Calls come from the account's own server:
// over UDP anyone can send an INVITE to our port, so one from another address is answered once
// (403, or 481 inside a dialog we do not know), within a budget shared by all accounts, and
// nothing is kept for it. An INVITE of a dialog we hold is the call's whoever sends it.
Screening screen(Runtime& rt, const Stack* stack, const ServerTx& tx) {
    const IpAddress source = tx.source().address();
    if (rt.trusted(source)) return {};
    const SipMessage& req = tx.request();
    const bool in_dialog = header_param(req.header("to").value_or(""), "tag").has_value();
    if (in_dialog && stack && dialog_of(*stack, req)) return {};
    if (!rt.host->stranger_answers->take(rt.host->clock->now())) return Screening{false, 0};
    const std::uint16_t code = in_dialog ? 481 : 403;
    ua_log().warn("sip[{}]: INVITE respins ({}) de la {}:{}: adresa nu e a serverului contului", rt.spec.label, code,
                  source.to_string(), tx.source().port());
    return Screening{false, code};
}

void in_dialog(const std::shared_ptr<Runtime>& rt, const std::shared_ptr<Dialog>& dialog,
               const std::shared_ptr<ServerTx>& tx) {
    const SipMessage& req = tx->request();
    const std::string& method = req.method;
    if (method == "ACK") {
        if (auto cseq = parse_cseq(req.header("cseq").value_or(""))) dialog->on_ack(cseq->number);
        return;
    }
    if (auto cseq = parse_cseq(req.header("cseq").value_or("")); !cseq || !dialog->accept_cseq(cseq->number)) {
        tx->respond(500);
        return;
    }
    auto call = rt->find_call(dialog->id());
    if (method == "BYE") {
        tx->respond(200);
        dialog->terminate(EndCause::caller_bye);
    } else if (method == "INVITE") {
        // The answer, 2xx or not, goes through the dialog: a 2xx is repeated until its ACK.
        const ReinviteAnswer answer = call ? call->on_reinvite(req) : ReinviteAnswer{};
        if (answer.sdp) {
            dialog->answer_reinvite(tx, answer.code, {kSdpType}, *answer.sdp);
        } else {
            dialog->answer_reinvite(tx, answer.code);
        }
    } else if (method == "INFO") {
        if (call) call->on_info(req);
        tx->respond(200);
    } else if (method == "NOTIFY") {
        if (call) call->on_notify(req);
        tx->respond(200);
    } else if (method == "REFER") {
        tx->respond(603);
    } else {
        tx->respond(200);
    }
}

}  // namespace

void refuse_unanswered(Runtime& rt, Stack& stack) {
    std::vector<std::shared_ptr<Dialog>> ringing;
    for (const auto& [id, d] : stack.dialogs) {
        if (d->state() == DialogState::early && !d->invite()->answered()) ringing.push_back(d);
    }
    // Each refusal ends its dialog, which leaves `stack.dialogs`: collected first.
    for (const auto& d : ringing) {
        if (d->answer(480)) ua_log().info("sip[{}]: apel respins (480): aplicația se oprește", rt.spec.label);
    }
}

void start_dispatch(std::shared_ptr<Runtime> rt, std::shared_ptr<Stack> stack) {
    std::weak_ptr<Stack> weak_stack = stack;
    rt->on_close([weak_rt = std::weak_ptr<Runtime>(rt), weak_stack] {
        auto rt = weak_rt.lock();
        auto stack = weak_stack.lock();
        if (rt && stack) refuse_unanswered(*rt, *stack);
    });
    stack->endpoint->on_cancelled([rt, weak_stack](std::string call_id) {
        auto stack = weak_stack.lock();
        if (!stack) return;
        std::vector<std::shared_ptr<Dialog>> matching;
        for (const auto& [id, d] : stack->dialogs) {
            if (d->call_id() == call_id && d->state() == DialogState::early) matching.push_back(d);
        }
        for (const auto& d : matching) d->terminate(EndCause::caller_cancel);
    });
    stack->endpoint->on_screen([rt, weak_stack](const ServerTx& tx) {
        auto stack = weak_stack.lock();
        return screen(*rt, stack.get(), tx);
    });
    stack->endpoint->on_request([rt, weak_stack](std::shared_ptr<ServerTx> tx) {
        auto stack = weak_stack.lock();
        if (!stack) return;
        const SipMessage& req = tx->request();
        const std::string& method = req.method;
        if (tx->repeat()) {
            if (auto dialog = dialog_of(*stack, req)) dialog->on_repeat(*tx);
            return;
        }
        if (method != "ACK" && method != "OPTIONS") {
            ua_log().info("sip[{}]: cerere primită: {} ({} octeți SDP)", rt->spec.label, method, req.body.size());
        }
        const std::string to = req.header("to").value_or("");
        if (auto to_tag = header_param(to, "tag"); to_tag && !to_tag->empty()) {
            const std::string id = req.header("call-id").value_or("") + ";" + *to_tag + ";" +
                                   header_param(req.header("from").value_or(""), "tag").value_or("");
            auto it = stack->dialogs.find(id);
            if (it == stack->dialogs.end()) {
                if (method != "ACK") tx->respond(481);
                return;
            }
            in_dialog(rt, it->second, tx);
            return;
        }
        if (method == "INVITE") {
            // Screened already: from the account's server or over its own connection.
            if (rt->closed_for_calls()) {
                ua_log().info("sip[{}]: apel respins (480): aplicația se oprește", rt->spec.label);
                tx->respond(480);
                return;
            }
            Dialog::Options options;
            options.contact = stack->contact;
            const SipConfig& c = rt->spec.config;
            options.credentials = DigestCredentials{c.username, c.auth_username, rt->spec.password, c.realm};
            options.ack_wait = rt->host->ack_wait;
            auto dialog = std::make_shared<Dialog>(stack->endpoint, tx, std::move(options));
            const std::string id = dialog->id();
            std::weak_ptr<Stack> ws = stack;
            dialog->on_end([rt, ws, id](EndCause cause) {
                if (auto s = ws.lock()) dialog_ended(rt, s, id, cause);
            });
            stack->dialogs[id] = dialog;
            asio::co_spawn(rt->strand, on_invite(rt, stack, dialog), asio::detached);
        } else if (method == "OPTIONS") {
            tx->respond(200, {SipHeader{"Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, REFER"}});
        } else if (method == "BYE" || method == "CANCEL") {
            tx->respond(481);
        } else if (method != "ACK") {
            tx->respond(405);
        }
    });
}

void drop_calls(Runtime& rt) {
    for (const auto& call : rt.calls_snapshot()) {
        call->lost(models::EndReasonKind::connection_lost);
        rt.remove_call(call->key());
    }
}

}  // namespace vortell::telephony::sip
