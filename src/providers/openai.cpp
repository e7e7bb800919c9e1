/*
 * Turns a chat request into an HTTP call to OpenAI, Groq, DeepSeek or a local server, and the
 * event stream that comes back into reply deltas. A request without a model name gets the first
 * usable id of the service's own list, which is then cached under a mutex. The id "openai" goes
 * through the Responses interface; the other ids send the body from chat_body and read the events
 * with OpenAiParser. Both paths loop so that a rejected reasoning setting can be taken out and the
 * request sent again. The parser gathers usage, tool calls and the finish reason across events, so
 * one object serves one reply: on_event for each event, then finish for the closing items.
 */
#include "providers/openai.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/i18n.h"
#include "core/util.h"
#include "core/log.h"
#include "providers/conversation.h"
#include "providers/openai_responses.h"

namespace vortell::providers::openai {

namespace asio = boost::asio;
using i18n::Text;

namespace {

// The texts stand in the order Romanian, English, Italian, Spanish. Where a text has a {}
// placeholder, its translations must keep it, because i18n::Phrase fills it with the argument
// given at the call.
constexpr Text kLocalLabel{"LLM local", "Local LLM", "LLM locale", "LLM local"};
constexpr Text kNoLocalAddress{"Setează adresa serverului LLM local în Modele locale.",
                               "Set the local LLM server address in Local models.",
                               "Imposta l'indirizzo del server LLM locale in Modelli locali.",
                               "Configura la dirección del servidor LLM local en Modelos locales."};
constexpr Text kNotCompatible{"{} nu folosește API-ul compatibil OpenAI", "{} doesn't use the OpenAI-compatible API",
                              "{} non usa l'API compatibile con OpenAI", "{} no usa la API compatible con OpenAI"};
constexpr Text kLocalHint{
    "Serverul LLM local de la {} nu răspunde. Pornește Ollama sau LM Studio ori schimbă adresa în Modele locale.",
    "The local LLM server at {} isn't responding. Start Ollama or LM Studio, or change the address in Local models.",
    "Il server LLM locale su {} non risponde. Avvia Ollama o LM Studio oppure cambia l'indirizzo in Modelli locali.",
    "El servidor LLM local en {} no responde. Inicia Ollama o LM Studio o cambia la dirección en Modelos locales."};
constexpr Text kBadModelList{"{} a trimis o listă de modele invalidă.", "{} sent an invalid model list.",
                             "{} ha inviato un elenco di modelli non valido.", "{} ha enviado una lista de modelos no válida."};
constexpr Text kNoModel{"{} nu are niciun model încărcat. Descarcă un model (ex. `ollama pull`).",
                        "{} has no model loaded. Download a model (e.g. `ollama pull`).",
                        "{} non ha nessun modello caricato. Scarica un modello (ad es. `ollama pull`).",
                        "{} no tiene ningún modelo cargado. Descarga un modelo (p. ej. `ollama pull`)."};
// chat_path uses this text for a thorough request and kToolsLive for the others; both take the
// model name.
constexpr Text kToolsAfterCall{
    "Modelul „{}” nu acceptă instrumente: alege pentru „După apel” un model care le acceptă.",
    "The model “{}” doesn't support tools: for “After the call” choose a model that supports them.",
    "Il modello «{}» non supporta gli strumenti: per «Dopo la chiamata» scegli un modello che li supporta.",
    "El modelo «{}» no admite herramientas: para «Después de la llamada» elige un modelo que las admita."};
constexpr Text kToolsLive{
    "Modelul local „{}” nu acceptă instrumente, așa că apelul nu l-a putut folosi. Alege în Modele locale un model care acceptă instrumente.",
    "The local model “{}” doesn't support tools, so the call couldn't use it. Choose a model that supports tools in Local models.",
    "Il modello locale «{}» non supporta gli strumenti, quindi la chiamata non ha potuto usarlo. Scegli in Modelli locali un modello che li supporta.",
    "El modelo local «{}» no admite herramientas, así que la llamada no ha podido usarlo. Elige en Modelos locales un modelo que las admita."};
constexpr Text kModelError{"Modelul a întors o eroare: {}", "The model returned an error: {}",
                           "Il modello ha restituito un errore: {}", "El modelo ha devuelto un error: {}"};

// Case-sensitive: the model filters lower the id before they call it, while error messages are
// searched as they came.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// ---- Endpoint ----

std::string Endpoint::url(std::string_view path) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Slashes are trimmed on both sides of the join, so base "b/" with path "/models" gives
    // "b/models", not "b///models".
    return strip_slashes(base) + "/" + std::string(path);
}

// make_endpoint stores no key for the local server, even when it was given one, so requests to it
// carry no Authorization header.
void Endpoint::authorize(http::Request& request) const {
    if (key) request.headers.push_back(http::key_header("Authorization", "Bearer " + *key));
}

// Errors with other codes keep their message. chat_path depends on that, because it searches the
// server's text for the tools and reasoning cases.
AppError Endpoint::local_hint(AppError error) const {
    if (id == "local_openai" && (error.code == ErrorCode::network || error.code == ErrorCode::timeout))
        error.reword(i18n::Phrase(kLocalHint, base));
    return error;
}

Task<http::Response> Endpoint::send(http::Request request) const {
    auto res = co_await http::send(label, client, std::move(request));
    if (!res) co_return fail(local_hint(std::move(res.error())));
    co_return std::move(*res);
}

Task<std::vector<std::string>> Endpoint::model_ids() const {
    http::Request req{.method = http::Method::get, .url = url("models")};
    // A list request is bounded at 15 s. It can be part of starting a reply, because resolve_model
    // waits for it when no model is named or cached.
    req.timeout = std::chrono::seconds(15);
    authorize(req);
    auto res = co_await send(std::move(req));
    if (!res) co_return fail(std::move(res.error()));
    auto all = co_await res->read_all(http::kMaxJsonBytes);
    // send has already returned here, so an error while the body is read has not passed through
    // local_hint; it gets the same wording now.
    if (all.error) co_return fail(local_hint(http::transport_error(label, *all.error)));
    auto v = json::parse_or_discarded(*all.data);
    if (v.is_discarded()) co_return fail(ErrorCode::provider, i18n::Phrase(kBadModelList, label.phrase()));
    std::vector<std::string> ids;
    // Only a body that is not JSON is an error. JSON without a "data" array gives an empty list,
    // which resolve_model later reports as no model loaded, and entries without a string id are
    // skipped.
    if (const auto& data = member(v, "data"); data.is_array())
        for (const auto& e : data)
            if (const auto& id = member(e, "id"); id.is_string()) ids.push_back(id.get<std::string>());
    // std::unique removes only neighbouring duplicates, so the sort must come first: b, a, b
    // becomes a, b, b and then a, b. The order also decides which model resolve_model picks.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    co_return ids;
}

Result<Endpoint> make_endpoint(std::string_view id, std::optional<std::string> key, std::string_view local_server,
                               http::Client client, const EndpointOptions& options) {
    Endpoint e{.client = std::move(client)};
    e.id = std::string(id);
    if (id == "openai" || id == "groq" || id == "deepseek") {
        e.base = id == "openai" ? "https://api.openai.com/v1"
                 : id == "groq" ? "https://api.groq.com/openai/v1"
                                : "https://api.deepseek.com";
        e.label = id == "openai" ? "OpenAI" : id == "groq" ? "Groq" : "DeepSeek";
        e.key = std::move(key);
    } else if (id == "local_openai") {
        // A blank server address is accepted only when the test address is set, because that one
        // replaces the base below.
        if (is_blank(local_server) && options.test_base_url.empty())
            return fail(ErrorCode::invalid_input, i18n::Phrase(kNoLocalAddress));
        e.base = std::string(local_server);
        e.label = http::Name(i18n::Phrase(kLocalLabel));
    } else {
        return fail(ErrorCode::internal, i18n::Phrase(kNotCompatible, id));
    }
    // Comes after the branches so that it overrides the public addresses and the local one alike.
    // The id, label and key stay those of the chosen service.
    if (!options.test_base_url.empty()) e.base = options.test_base_url;
    return e;
}

// ---- request bodies ----

std::vector<json::Value> to_openai_messages(std::string_view id, const std::vector<ChatMessage>& messages) {
    std::vector<json::Value> out;
    for (const auto& m : messages) {
        json::Value o;
        o["role"] = role_name(m.role);
        o["content"] = m.content;
        // The id ties a tool's result to the assistant's call with the same id in "tool_calls".
        if (m.role == ChatRole::tool) o["tool_call_id"] = m.tool_call_id.value_or("");
        if (m.role == ChatRole::assistant) {
            // Reasoning goes back only to DeepSeek and only from blocks that DeepSeek produced:
            // after a fail-over the history can hold another provider's blocks. The
            // "reasoning_content" key is the one OpenAiParser::finish writes into its ProviderData
            // item.
            if (id == "deepseek" && m.blocks && m.blocks->provider == "deepseek")
                if (const auto& r = member(m.blocks->data, "reasoning_content");
                    r.is_string() && !r.get_ref<const std::string&>().empty())
                    o["reasoning_content"] = r;
            if (!m.tool_calls.empty()) {
                json::Value calls = json::Value::array();
                // "arguments" is a string holding JSON text, not an object. A call without
                // parameters can have blank arguments, and an empty string is not valid JSON, so
                // "{}" is sent instead.
                for (const auto& c : m.tool_calls)
                    calls.push_back({{"id", c.id},
                                     {"type", "function"},
                                     {"function", {{"name", c.name}, {"arguments", is_blank(c.arguments) ? "{}" : c.arguments}}}});
                o["tool_calls"] = std::move(calls);
                // An assistant message that only calls tools has null content. Without tool calls,
                // an empty text stays an empty string.
                if (m.content.empty()) o["content"] = nullptr;
            }
        }
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<json::Value> to_openai_tools(const std::vector<ToolSpec>& tools) {
    std::vector<json::Value> out;
    for (const auto& t : tools)
        out.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    return out;
}

json::Value chat_body(std::string_view id, std::string_view model, const LlmRequest& request) {
    json::Value b;
    b["model"] = model;
    b["messages"] = to_openai_messages(id, request.messages);
    b["stream"] = true;
    // Asks for token counts in the stream. They come in a last chunk whose "choices" is empty,
    // which is why on_event reads usage before it looks at the choices.
    b["stream_options"] = {{"include_usage", true}};
    // "tool_choice" is set only together with "tools"; a request without tools leaves both out.
    if (!request.tools.empty()) {
        b["tools"] = to_openai_tools(request.tools);
        b["tool_choice"] = "auto";
    }
    // The limit is the same, only its name depends on the service: 200 is sent as "max_tokens" to
    // DeepSeek and the local server, and as "max_completion_tokens" to Groq.
    if (request.max_tokens)
        b[(id == "deepseek" || id == "local_openai") ? "max_tokens" : "max_completion_tokens"] = *request.max_tokens;
    if (id == "local_openai") {
        // Only the local server receives the temperature; for the other ids the request's value is
        // ignored.
        if (request.temperature) {
            const double t = *request.temperature;
            // JSON has no form for NaN or infinity, so such a value is sent as null.
            b["temperature"] = std::isfinite(t) ? json::Value(t) : json::Value();
        }
        // Not every local server or model accepts this field; chat_path removes it and tries again
        // when the error mentions reasoning.
        b["reasoning_effort"] = "none";
    }
    if (id == "deepseek") b["thinking"] = {{"type", "disabled"}};
    return b;
}

// The excluded words are tested first and match anywhere in the id, so "gpt-4o-mini-tts" is
// refused although it starts with "gpt-". OpenAI ids must then also have a known prefix. Other
// providers have no prefix list: what is not excluded counts as chat, such as
// "llama-3.3-70b-versatile".
bool is_chat_model(std::string_view provider_id, std::string_view model_id) {
    const auto m = util::lower_ascii(model_id);
    for (std::string_view bad : {"whisper", "tts", "transcribe", "embedding", "embed", "dall-e", "image", "moderation",
                                 "realtime", "audio", "search", "guard", "davinci", "babbage", "codex", "computer-use",
                                 "orpheus", "playai", "sora"})
        if (contains(m, bad)) return false;
    if (provider_id == "openai") {
        for (std::string_view p : {"gpt-", "o1", "o3", "o4", "chatgpt"})
            if (m.starts_with(p)) return true;
        return false;
    }
    return true;
}

// Looser than is_chat_model, since it only guards the automatic choice in resolve_model:
// "nomic-embed-text" is passed over and the next id is tried.
bool usable_detected_model(std::string_view model_id) {
    const auto m = util::lower_ascii(model_id);
    return !contains(m, "embed") && !contains(m, "rerank");
}

std::string capitalize(std::string_view text) {
    if (text.empty()) return {};
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The first character can take two UTF-16 units, as an emoji does; cutting after one unit
    // would split it.
    const int32_t first_len = U16_LENGTH(s.char32At(0));
    icu::UnicodeString head(s, 0, first_len);
    icu::UnicodeString rest(s, first_len);
    // The root locale keeps the result independent of the system language; under Turkish rules "i"
    // would become a dotted capital. The head is a string of its own because the mapping can
    // lengthen it: "ßa" gives "SSa".
    head.toUpper(icu::Locale::getRoot());
    std::string out;
    head.toUTF8String(out);
    rest.toUTF8String(out);
    return out;
}

// ---- stream parser ----

Result<std::vector<LlmDelta>> OpenAiParser::on_event(const sse::SseEvent& event) {
    std::vector<LlmDelta> out;
    const auto text = trim(event.data);
    // Blank data and the end mark produce no items. The closing items come from finish, so a
    // stream that ends without "[DONE]" still gets them.
    if (text.empty() || text == "[DONE]") return out;
    auto data = json::parse_or_discarded(text);
    if (data.is_discarded()) return fail(ErrorCode::provider, http::invalid_stream());
    // A service can report a failure inside a stream that began with a success status. The
    // is_object test comes first because the event may be any JSON value.
    if (data.is_object() && data.contains("error")) {
        auto m = string_at(data, "/error/message");
        return fail(ErrorCode::provider, i18n::Phrase(kModelError, http::said_or_unknown(m)));
    }
    // One missing count is taken as 0, so prompt_tokens 120 alone gives 120 and 0. When both are
    // missing the result is none, which keeps an empty usage object from overwriting counts
    // already stored.
    auto read_usage = [](const json::Value& u) -> std::optional<Usage> {
        if (u.is_null()) return std::nullopt;
        auto p = u32_of(member(u, "prompt_tokens"));
        auto c = u32_of(member(u, "completion_tokens"));
        if (!p && !c) return std::nullopt;
        return Usage{p.value_or(0), c.value_or(0)};
    };
    if (auto u = read_usage(member(data, "usage"))) usage_ = u;
    // Groq can put its usage under "x_groq". It is read second, so it wins when an event carries
    // both.
    if (auto u = read_usage(at_pointer(data, "/x_groq/usage"))) usage_ = u;

    const auto& choices = member(data, "choices");
    // A chunk with usage alone ends here, with its counts already stored.
    if (!choices.is_array() || choices.empty()) return out;
    const auto& choice = choices[0];
    if (const auto& d = member(choice, "delta"); d.is_object()) {
        // Reasoning is gathered apart from the text and not passed on as it arrives; finish hands
        // it over in one piece.
        if (capture_reasoning_)
            if (const auto& r = member(d, "reasoning_content"); r.is_string()) reasoning_ += r.get<std::string>();
        if (const auto& c = member(d, "content"); c.is_string() && !c.get_ref<const std::string&>().empty())
            out.push_back(delta::Text{c.get<std::string>()});
        if (const auto& calls = member(d, "tool_calls"); calls.is_array()) {
            for (const auto& item : calls) {
                // Pieces of one call are joined by index. An item without an index gets the number
                // of calls so far, so after calls 0 and 1 it opens call 2.
                const std::uint32_t index =
                    u32_of(member(item, "index")).value_or(static_cast<std::uint32_t>(pending_.size()));
                auto& call = pending_[index];
                // Later pieces of a call may repeat the id or the name as an empty string; these
                // are ignored so that they don't erase the first value.
                if (const auto& id = member(item, "id"); id.is_string() && !id.get_ref<const std::string&>().empty())
                    call.id = id.get<std::string>();
                std::optional<std::string> piece;
                if (const auto& f = member(item, "function"); item.is_object() && item.contains("function")) {
                    if (const auto& n = member(f, "name"); n.is_string() && !n.get_ref<const std::string&>().empty())
                        call.name = n.get<std::string>();
                    if (f.is_object() && f.contains("arguments")) {
                        const auto& a = f["arguments"];
                        // Arguments normally come as string fragments. Null counts as an empty
                        // piece, and an object sent whole is turned into its JSON text.
                        piece = a.is_null() ? std::string() : a.is_string() ? a.get<std::string>() : json::dump(a);
                    }
                }
                // A start item needs the name, so arguments that come earlier wait in call.args.
                // Once the name arrives the order is start, waiting arguments, then this event's
                // piece; flushing after the piece would scramble the JSON. A call without an id by
                // then gets one from its index, such as "call_0".
                if (!call.started && call.name) {
                    call.started = true;
                    out.push_back(delta::ToolCallStart{index, call.id.value_or("call_" + std::to_string(index)), *call.name});
                    if (!call.args.empty()) out.push_back(delta::ToolCallArgs{index, std::exchange(call.args, {})});
                }
                if (piece && !piece->empty()) {
                    if (call.started) out.push_back(delta::ToolCallArgs{index, *piece});
                    else call.args += *piece;
                }
            }
        }
    }
    // The reason is null in the chunks before the last, and those leave it unset. Storing one
    // makes complete() true. Values not listed, such as "content_filter", become other.
    if (const auto& fr = member(choice, "finish_reason"); fr.is_string()) {
        const auto& r = fr.get_ref<const std::string&>();
        finish_reason_ = r == "stop"                                 ? FinishReason::stop
                         : (r == "tool_calls" || r == "function_call") ? FinishReason::tool_calls
                         : r == "length"                             ? FinishReason::length
                                                                     : FinishReason::other;
    }
    return out;
}

std::vector<LlmDelta> OpenAiParser::finish() {
    // A second call returns nothing, so the reply has a single Done item.
    if (finished_) return {};
    finished_ = true;
    const bool any_started = std::any_of(pending_.begin(), pending_.end(), [](auto& p) { return p.second.started; });
    FinishReason stop = finish_reason_.value_or(FinishReason::stop);
    // Some servers report "stop", or no reason at all, after calling tools; a started call turns
    // that into tool_calls. Length and other are kept, because the arguments may then be cut
    // short.
    if (any_started && stop != FinishReason::length && stop != FinishReason::other) stop = FinishReason::tool_calls;
    std::vector<LlmDelta> out;
    // The gathered reasoning goes out before Done, which has to stay the last item.
    if (!reasoning_.empty()) out.push_back(delta::ProviderData{json::Value{{"reasoning_content", std::exchange(reasoning_, {})}}});
    out.push_back(delta::Done{usage_, stop});
    return out;
}

// ---- OpenAiLlm ----

Task<std::string> OpenAiLlm::resolve_model(const LlmRequest& request) {
    if (auto m = trim(request.model); !m.empty()) co_return std::string(m);
    {
        // The inner scope releases the mutex before the co_await below. Held across a suspension,
        // it would block other callers and could be unlocked on a different thread.
        std::lock_guard lock(mu_);
        if (model_cache_) co_return *model_cache_;
    }
    auto ids = co_await endpoint_.model_ids();
    if (!ids) co_return fail(std::move(ids.error()));
    for (const auto& id : *ids) {
        if (!usable_detected_model(id)) continue;
        // Requests that arrive before the cache is filled may each fetch the list; the last one to
        // finish sets the value. A cached model stays for the life of this object, while failures
        // are not cached, so the next request asks again.
        std::lock_guard lock(mu_);
        model_cache_ = id;
        co_return id;
    }
    co_return fail(ErrorCode::provider, i18n::Phrase(kNoModel, endpoint_.label.phrase()));
}

Task<LlmStream> OpenAiLlm::chat_stream(LlmRequest request) {
    auto model = co_await resolve_model(request);
    if (!model) co_return fail(std::move(model.error()));
    if (endpoint_.id == "openai") co_return co_await responses_path(std::move(*model), std::move(request));
    co_return co_await chat_path(std::move(*model), std::move(request));
}

Task<LlmStream> OpenAiLlm::responses_path(std::string model, LlmRequest request) {
    const auto flavor = responses::openai_flavor();
    // A thorough request uses "medium" whatever the model; otherwise the model decides, and no
    // value means that no effort is asked for.
    std::optional<std::string> effort = request.thorough ? std::optional<std::string>("medium") : responses::reasoning_effort(model);
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // Built anew in each round, because the effort may have been dropped since the last one.
        const auto body = responses::body_for(flavor, model, request, effort, responses::ToolsPlacement::top);
        http::Request req{.method = http::Method::post, .url = endpoint_.url("responses"), .body = json::dump(body)};
        req.headers.push_back({"Content-Type", "application/json"});
        endpoint_.authorize(req);
        auto res = co_await endpoint_.send(std::move(req));
        if (res) {
            auto parser = std::make_unique<responses::ResponsesParser>(flavor);
            // Success here means only that the service accepted the request. Errors inside the
            // reply come later, as failures from the parser.
            co_return sse::sse_llm_stream(ex, endpoint_.label, std::move(*res), std::move(parser), options_.stream);
        }
        // Resetting the effort makes this condition false in the next round, so there is at most
        // one retry, and a second refusal is returned to the caller.
        if (effort && contains(res.error().message, "reasoning")) {
            effort.reset();
            continue;
        }
        co_return fail(std::move(res.error()));
    }
}

Task<LlmStream> OpenAiLlm::chat_path(std::string model, LlmRequest request) {
    auto ex = co_await asio::this_coro::executor;
    // Built once and edited in place: a retry sends the same body without the rejected field.
    auto body = chat_body(endpoint_.id, model, request);
    const bool local = endpoint_.id == "local_openai";
    for (;;) {
        http::Request req{.method = http::Method::post, .url = endpoint_.url("chat/completions"), .body = json::dump(body)};
        req.headers.push_back({"Content-Type", "application/json"});
        endpoint_.authorize(req);
        auto res = co_await endpoint_.send(std::move(req));
        if (res) {
            // Only DeepSeek's reasoning is captured, matching to_openai_messages, which sends it
            // back only to that provider.
            auto parser = std::make_unique<OpenAiParser>(endpoint_.id == "deepseek");
            co_return sse::sse_llm_stream(ex, endpoint_.label, std::move(*res), std::move(parser), options_.stream);
        }
        // Refers into res, so it is valid only within this round and must not be used after the
        // error is moved out below.
        const auto& msg = res.error().message;
        if (local && !request.tools.empty() && contains(msg, "does not support tools")) {
            // Dropping the tools would leave the agent unable to end, transfer or look anything
            // up while the caller hears nothing wrong; the chain moves to its next link instead
            // and the owner learns which model to change.
            log::get("providers").warn("furnizori: {}: modelul „{}” nu acceptă instrumente; trec la următorul furnizor",
                                       endpoint_.label.in_log(), model);
            co_return fail(ErrorCode::provider, i18n::Phrase(request.thorough ? kToolsAfterCall : kToolsLive, model));
        }
        // Once the field is erased this test fails, so the request is repeated at most once.
        if (local && body.contains("reasoning_effort") && contains(msg, "reasoning")) {
            body.erase("reasoning_effort");
            continue;
        }
        co_return fail(std::move(res.error()));
    }
}

Task<std::vector<ModelOption>> OpenAiLlm::list_models() {
    auto ids = co_await endpoint_.model_ids();
    if (!ids) co_return fail(std::move(ids.error()));
    std::vector<ModelOption> out;
    // The local server's list is offered whole, embedding models included, so the owner can choose
    // whatever is installed. Other services are reduced to chat models. The id serves as the
    // display name too.
    for (const auto& id : *ids)
        if (endpoint_.id == "local_openai" || is_chat_model(endpoint_.id, id))
            out.push_back(ModelOption{id, id, std::nullopt, ModelSource::api});
    co_return out;
}

}  // namespace vortell::providers::openai
