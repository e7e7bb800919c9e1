/*
 * Turns one chat request into a reply stream, repairing a refused request where it can.
 * `chat_stream` settles the model, the effort and the token in that order, then sends in a loop; a
 * refusal it recognises changes one of placement, effort or token and goes round again, and other
 * failures become an error. On success the stream is returned only after its first item has been
 * seen. Account state such as tokens and the model list is reached through `auth_`.
 */
#include "providers/chatgpt/llm.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "platform/runtime/timeout.h"
#include "providers/chatgpt/errors.h"
#include "providers/chatgpt/log_impl.h"
#include "providers/openai_responses.h"
#include "providers/stream.h"

namespace vortell::providers::chatgpt {
namespace {

namespace asio = boost::asio;
using responses::ToolsPlacement;

constexpr i18n::Text kNoModelsInPlan{"Contul ChatGPT nu are modele disponibile prin abonament.",
                                     "The ChatGPT account has no models available through the plan.",
                                     "L'account ChatGPT non ha modelli disponibili tramite l'abbonamento.",
                                     "La cuenta de ChatGPT no tiene modelos disponibles mediante la suscripción."};

// None for an absent or empty header and for one with a byte outside 0x20 to 0x7e, so a value with
// a tab or an accented letter is dropped whole and not shown in part.
std::optional<std::string> visible_header(const http::Response& res, std::string_view name) {
    auto v = res.header(name);
    if (!v || v->empty()) return std::nullopt;
    for (unsigned char c : *v)
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    return v;
}

std::string_view placement_name(ToolsPlacement p) { return p == ToolsPlacement::top ? "tools" : "additional_tools"; }

// Hands the first item on, then the rest of the reply; stops when the consumer goes.
asio::awaitable<void> forward_reply(LlmItem first, LlmStream from, StreamSender<LlmItem> to) {
    // Sender and source are held by value in this coroutine, which runs detached and outlives the
    // call that started it.
    bool wanted = co_await to.send(std::move(first));
    while (wanted) {
        // Error items are passed on like the others; only the end of the source or a departed
        // consumer stops the loop.
        auto item = co_await from.next();
        if (!item) break;
        wanted = co_await to.send(std::move(*item));
    }
}

}  // namespace

Result<std::shared_ptr<ChatGptLlm>> ChatGptLlm::create(std::shared_ptr<ChatGptAuth> auth, Cx cx,
                                                      sse::SseStreamOptions stream) {
    // Checked once, when the client is made; later calls find out about a lost session through the
    // token request.
    if (auto ok = auth->require_connected(cx.secrets); !ok) return fail(std::move(ok.error()));
    return std::shared_ptr<ChatGptLlm>(new ChatGptLlm(std::move(auth), std::move(cx), stream));
}

Task<std::string> ChatGptLlm::choose_model(const LlmRequest& request) {
    // A model of only spaces counts as none, and " m1 " is sent as "m1".
    if (auto m = util::trim(request.model); !m.empty()) co_return std::string(m);
    auto listed = co_await auth_->models(cx_);
    if (!listed) co_return fail(std::move(listed.error()));
    if (listed->empty()) co_return fail(ErrorCode::provider, i18n::Phrase(kNoModelsInPlan));
    // The account's list order decides the default, so the first entry is used as it comes.
    co_return listed->front().slug;
}

asio::awaitable<std::optional<std::string>> ChatGptLlm::choose_effort(const std::string& model) {
    // A known model costs no request and no waiting.
    if (auto known = auth_->cached_min_effort(model)) co_return *known;
    // The list is only wanted for the effort: a slow or failing one is not worth the reply.
    auto listing = auth_->models(cx_);
    const std::optional<runtime::Clock::duration> limit(auth_->options().effort_lookup_limit);
    auto waiting = runtime::within(limit, std::move(listing));
    // The outcome is dropped because the lookup below reads the cache: a timeout, a failure and a
    // list without this model all end in the fallback derived from the model's name.
    auto waited = co_await std::move(waiting);
    (void)waited;
    if (auto known = auth_->cached_min_effort(model)) co_return *known;
    co_return responses::reasoning_effort(model);
}

Task<LlmStream> ChatGptLlm::chat_stream(LlmRequest request) {
    auto chosen = co_await choose_model(request);
    if (!chosen) co_return fail(std::move(chosen.error()));
    const std::string model = std::move(*chosen);
    std::optional<std::string> effort = co_await choose_effort(model);
    // Asked for after the model and effort lookups, which can take time, so that the token is
    // fresh when the request leaves.
    auto token = co_await auth_->access_token(cx_);
    if (!token) co_return fail(std::move(token.error()));
    std::string t = std::move(*token);
    const auto flavor = responses::chatgpt_flavor();
    auto placement = ToolsPlacement::top;
    bool renewed = false;
    auto ex = co_await asio::this_coro::executor;
    // The loop ends because each `continue` makes its own condition false: placement leaves `top`,
    // `effort` becomes empty, `renewed` becomes true. The three can follow one another in any
    // order.
    for (;;) {
        // Rebuilt on each pass, since placement or effort may have changed and the previous
        // request was moved into `send`.
        const auto body = responses::body_for(flavor, model, request, effort, placement);
        http::Request req{.method = http::Method::post, .url = cx_.api_base + "/responses", .body = json::dump(body)};
        req.headers.push_back(http::key_header("authorization", "Bearer " + t));
        req.headers.push_back({"accept", "text/event-stream"});
        req.headers.push_back({"content-type", "application/json"});
        auto sent = co_await cx_.client.send(std::move(req));
        // No answer at all is not retried; only the refusals recognised below are.
        if (!sent) co_return fail(http::transport_error("ChatGPT", sent.error));
        http::Response& res = *sent.response;
        const std::uint16_t status = res.status();
        if (status >= 200 && status <= 299) {
            logger().debug("chatgpt: {} (efort {}, instrumente {}) → {}", model, effort.value_or("-"),
                           placement_name(placement), status);
            // The mapper holds its own reference to the account, because the stream can live
            // longer than this client. It passes no reset time, so a limit reported inside the
            // stream is described without one.
            auto account = auth_;
            responses::AccountErrorMapper mapper = [account](std::string_view code, const std::optional<std::string>& param) {
                return errors::code_error(code, param, std::nullopt, account->now_ms());
            };
            auto parser = std::make_unique<responses::ResponsesParser>(flavor, std::move(mapper));
            LlmStream stream = sse::sse_llm_stream(ex, "ChatGPT", std::move(res), std::move(parser), stream_);
            auto first = co_await stream.next();
            // A stream that ends without an item is handed over as it is, already finished.
            if (!first) co_return stream;
            if (!*first) co_return fail(std::move(first->error()));
            // The first item has been taken out of `stream`, so the caller gets a new stream that
            // starts with it. Its bound of 64 keeps a slow consumer from piling up items.
            auto ends = bounded_stream<LlmItem>(ex, 64);
            asio::co_spawn(ex, forward_reply(std::move(*first), std::move(stream), std::move(ends.first)),
                           asio::detached);
            co_return std::move(ends.second);
        }
        const auto retry_after = visible_header(res, "retry-after");
        const auto request_id = visible_header(res, "x-request-id");
        auto read = co_await res.read_all(http::kMaxErrorBodyBytes);
        // A body that cannot be read counts as empty; the fields are then absent and the status
        // alone decides the error.
        const std::string error_body = read.error ? std::string() : read.data.value_or("");
        const auto fields = errors::parse_body(error_body);
        const std::string code = fields.code.value_or("");
        const std::string param = fields.param.value_or("");
        // Moving the tools helps only if there are some and the refusal is about them, for example
        // with the parameter "tools[0].type".
        if (status == 400 && placement == ToolsPlacement::top && code == "subscription_sharing_unsupported_capability" &&
            !request.tools.empty() && param.starts_with("tools")) {
            logger().info("chatgpt: instrumentele în `tools` refuzate ({}); reîncerc cu `additional_tools`", model);
            placement = ToolsPlacement::input;
            continue;
        }
        // Either the parameter ("reasoning.effort") or the message may name the culprit. Without
        // an effort in the body there is nothing to drop, so the error is reported.
        if (status == 400 && effort &&
            (param.starts_with("reasoning") || fields.message.value_or("").find("reasoning") != std::string::npos)) {
            logger().info("chatgpt: efortul de raționament {} refuzat pentru {}; reîncerc fără el", *effort, model);
            effort.reset();
            continue;
        }
        // A plan-sharing code is about what the account may do, which a new token would not
        // change.
        if (status == 401 && !renewed && !code.starts_with("subscription_sharing_")) {
            logger().info("chatgpt: 401 la /responses; reîmprospătez sesiunea și reîncerc o dată");
            renewed = true;
            // The refused token goes along so that the account knows which one failed. If the
            // renewal fails, its error replaces the 401.
            auto renewing = auth_->refresh(cx_, t);
            auto fresh_set = co_await std::move(renewing);
            if (!fresh_set) co_return fail(std::move(fresh_set.error()));
            t = fresh_set->access_token;
            continue;
        }
        co_return fail(errors::http_error(status, error_body, retry_after, request_id, auth_->now_ms()));
    }
}

Task<std::vector<ModelOption>> ChatGptLlm::list_models() {
    auto listed = co_await auth_->models(cx_);
    // An empty list is a valid answer here, whereas `choose_model` treats it as an error.
    if (!listed) co_return fail(std::move(listed.error()));
    std::vector<ModelOption> out;
    out.reserve(listed->size());
    for (const auto& m : *listed) out.push_back(to_option(m));
    co_return out;
}

}  // namespace vortell::providers::chatgpt
