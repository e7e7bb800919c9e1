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
    } else {
        rt->mark_ended(id);
    }
    stack->dialogs.erase(id);
}

void in_dialog(const std::shared_ptr<Runtime>& rt, const Stack& stack, const std::shared_ptr<Dialog>& dialog,
               const std::shared_ptr<ServerTx>& tx) {
    const SipMessage& req = tx->request();
    const std::string& method = req.method;
    if (method == "ACK") {
        dialog->on_ack();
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
        if (!call) {
            tx->respond(200);
            return;
        }
        const ReinviteAnswer answer = call->on_reinvite(req);
        if (answer.sdp) {
            tx->respond(answer.code, {SipHeader{"Contact", "<" + stack.contact + ">"}, kSdpType}, *answer.sdp);
        } else {
            tx->respond(answer.code);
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

void start_dispatch(std::shared_ptr<Runtime> rt, std::shared_ptr<Stack> stack) {
    std::weak_ptr<Stack> weak_stack = stack;
    stack->endpoint->on_cancelled([rt, weak_stack](std::string call_id) {
        auto stack = weak_stack.lock();
        if (!stack) return;
        std::vector<std::shared_ptr<Dialog>> matching;
        for (const auto& [id, d] : stack->dialogs) {
            if (d->call_id() == call_id && d->state() == DialogState::early) matching.push_back(d);
        }
        for (const auto& d : matching) d->terminate(EndCause::caller_cancel);
    });
    stack->endpoint->on_request([rt, weak_stack](std::shared_ptr<ServerTx> tx) {
        auto stack = weak_stack.lock();
        if (!stack) return;
        const SipMessage& req = tx->request();
        const std::string& method = req.method;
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
            in_dialog(rt, *stack, it->second, tx);
            return;
        }
        if (method == "INVITE") {
            // Calls come from the account's own server: over UDP anyone can send an INVITE to
            // our port, so it must come from an address the server's name stands for.
            const IpAddress source = tx->source().address();
            if (!tx->own_connection() && !rt->trusted(source)) {
                ua_log().warn("sip[{}]: INVITE respins (403) de la {}:{}: adresa nu e a serverului contului",
                              rt->spec.label, source.to_string(), tx->source().port());
                tx->respond(403);
                return;
            }
            auto dialog = std::make_shared<Dialog>(stack->endpoint, tx, stack->contact);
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
