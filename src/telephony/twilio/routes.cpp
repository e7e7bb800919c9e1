#include "telephony/twilio/routes.h"

#include "core/log.h"
#include "platform/runtime/blocking.h"
#include "telephony/twilio/log_impl.h"

namespace vortell::telephony::twilio {

namespace asio = boost::asio;

namespace {

WebhookRequest webhook_request(server::HttpRequest request) {
    WebhookRequest out;
    out.target = std::move(request.target);
    out.headers.reserve(request.headers.size());
    for (auto& h : request.headers) out.headers.emplace_back(std::move(h.name), std::move(h.value));
    out.body = std::move(request.body);
    return out;
}

server::HttpReply http_reply(WebhookAnswer answer) {
    server::HttpReply reply;
    reply.response.status = answer.status;
    reply.response.content_type = std::move(answer.content_type);
    reply.response.body = std::move(answer.body);
    return reply;
}

using Answer = WebhookAnswer (TwilioWebhooks::*)(const WebhookRequest&);

server::Route webhook_route(std::string_view path, std::shared_ptr<TwilioWebhooks> hooks, Answer answer) {
    return server::Route{"POST", std::string(path), server::Access::any,
                         [hooks = std::move(hooks), answer](server::HttpRequest request) -> asio::awaitable<server::HttpReply> {
                             co_return http_reply(((*hooks).*answer)(webhook_request(std::move(request))));
                         }};
}

// The voice webhook is a call's set-up: the keyring's token, the routing's reads, the call's row.
// It runs where a SIP call's set-up runs (platform/runtime/call_setup.h), so that it neither holds
// one of the runtime's threads, which run the sessions, nor waits behind the lowered blocking
// pool; the speech model's check and load, which take seconds during its preload on a busy
// computer, are waited for first, holding no thread and for a few seconds at most
// (`CallSessions::ready_to_start`).
server::Route call_setup_route(std::string_view path, std::shared_ptr<TwilioWebhooks> hooks, Answer answer,
                               asio::thread_pool& setup) {
    return server::Route{
        "POST", std::string(path), server::Access::any,
        [hooks = std::move(hooks), answer, &setup](server::HttpRequest request) -> asio::awaitable<server::HttpReply> {
            auto work = [hooks, answer, webhook = webhook_request(std::move(request))] { return ((*hooks).*answer)(webhook); };
            if (const auto& sessions = hooks->env().sessions) co_await sessions->ready_to_start();
            auto answered = co_await runtime::spawn_blocking(setup, std::move(work));
            if (!answered) {
                logger().error("twilio: cererea apelului nu a putut fi tratată: {}", answered.error().message);
                co_return server::HttpReply::empty(500);
            }
            co_return http_reply(std::move(*answered));
        }};
}

}  // namespace

std::vector<server::Route> twilio_routes(std::shared_ptr<TwilioWebhooks> hooks, asio::thread_pool& setup,
                                         StreamLimits limits) {
    std::vector<server::Route> routes;
    routes.push_back(call_setup_route(kVoicePath, hooks, &TwilioWebhooks::voice, setup));
    routes.push_back(webhook_route(kStatusPath, hooks, &TwilioWebhooks::status_callback));
    routes.push_back(server::Route{
        "GET", std::string(kStreamPath), server::Access::any,
        // A request that is not an upgrade is answered 400 by the server itself. An upgrade is
        // admitted only while a call announced by the voice webhook waits for its stream, however
        // many others wait for their "start" (the oldest of those makes room).
        [hooks, limits](server::HttpRequest request) -> asio::awaitable<server::HttpReply> {
            if (!request.websocket) co_return server::HttpReply::empty(400);
            const auto ticket = hooks->pending_streams().admit_upgrade(hooks->clock().now());
            if (!ticket) {
                logger().warn("twilio: conexiune la fluxul audio fără apel anunțat; refuzată");
                co_return server::HttpReply::empty(403);
            }
            auto place = std::make_shared<UpgradePlace>(hooks, *ticket);
            server::SocketTask task = [hooks, limits, place](std::shared_ptr<platform::ws::Connection> conn) {
                return run_stream(hooks, std::move(conn), limits, place);
            };
            co_return server::HttpReply::upgrade(std::move(task), stream_socket_options(limits));
        }});
    return routes;
}

}  // namespace vortell::telephony::twilio
