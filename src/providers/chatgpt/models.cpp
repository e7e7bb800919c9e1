// The account's model list: fetched with the account's token, filtered, cached for half an hour
// per client identifier.
#include <algorithm>
#include <array>

#include "core/i18n.h"
#include "providers/chatgpt/account.h"
#include "providers/chatgpt/errors.h"
#include "providers/conversation.h"

namespace vortell::providers::chatgpt {
namespace {

constexpr i18n::Text kInvalidModelList{"ChatGPT a trimis o listă de modele nevalidă.",
                                       "ChatGPT sent an invalid model list.",
                                       "ChatGPT ha inviato un elenco di modelli non valido.",
                                       "ChatGPT envió una lista de modelos no válida."};
constexpr i18n::Text kReasoning{"raționament: {}", "reasoning: {}", "ragionamento: {}", "razonamiento: {}"};

// From the least to the most.
constexpr std::array<std::string_view, 6> kEfforts = {"none", "minimal", "low", "medium", "high", "xhigh"};
// A cached list counts as fresh for less than 30 minutes.
constexpr std::int64_t kModelsFreshMs = 1'799'999;
constexpr auto kModelsLimit = std::chrono::milliseconds(15'000);

// A header's value when it is visible ASCII text, as a request id must be to appear in a message.
std::optional<std::string> visible_ascii(std::optional<std::string> v) {
    if (!v || v->empty()) return std::nullopt;
    for (unsigned char c : *v)
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> RemoteModel::min_effort() const {
    for (std::string_view e : kEfforts)
        if (std::find(efforts.begin(), efforts.end(), e) != efforts.end()) return std::string(e);
    return std::nullopt;
}

std::vector<RemoteModel> parse_models(const json::Value& answer) {
    std::vector<RemoteModel> out;
    const auto& list = member(answer, "models");
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
        const auto& visibility = member(entry, "visibility");
        if (!visibility.is_string() || visibility.get_ref<const std::string&>() != "list") continue;
        const auto& in_api = member(entry, "supported_in_api");
        if (in_api.is_boolean() && !in_api.get<bool>()) continue;
        const auto& slug = member(entry, "slug");
        if (!slug.is_string()) continue;
        RemoteModel m;
        m.slug = slug.get<std::string>();
        const auto& name = member(entry, "display_name");
        m.display_name = name.is_string() ? name.get<std::string>() : m.slug;
        const auto& levels = member(entry, "supported_reasoning_levels");
        if (levels.is_array()) {
            for (const auto& l : levels) {
                if (l.is_string()) m.efforts.push_back(l.get<std::string>());
                else if (const auto& e = member(l, "effort"); e.is_string()) m.efforts.push_back(e.get<std::string>());
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

ModelOption to_option(const RemoteModel& model) {
    ModelOption o;
    o.id = model.slug;
    o.name = model.display_name;
    if (auto e = model.min_effort()) o.description = i18n::format(kReasoning, *e);
    o.source = ModelSource::api;
    return o;
}

std::optional<std::optional<std::string>> ChatGptAuth::cached_min_effort(std::string_view slug) const {
    std::lock_guard lock(models_mu_);
    if (!models_cache_) return std::nullopt;
    for (const auto& m : models_cache_->models)
        if (m.slug == slug) return m.min_effort();
    return std::nullopt;
}

void ChatGptAuth::invalidate_models() {
    std::lock_guard lock(models_mu_);
    models_cache_.reset();
}

Task<std::vector<RemoteModel>> ChatGptAuth::models(const Cx& cx) {
    auto r = registration(cx.secrets);
    if (!r) co_return fail(std::move(r.error()));
    const std::string key = *r ? (*r)->client_id : std::string();
    {
        std::lock_guard lock(models_mu_);
        if (models_cache_ && models_cache_->key == key && now_ms() - models_cache_->fetched_at_ms <= kModelsFreshMs)
            co_return models_cache_->models;
    }
    auto token = co_await access_token(cx);
    if (!token) co_return fail(std::move(token.error()));
    std::string t = std::move(*token);
    for (int attempt = 0;; ++attempt) {
        http::Request req{.method = http::Method::get, .url = cx.api_base + "/models"};
        req.headers.push_back(http::key_header("authorization", "Bearer " + t));
        req.timeout = kModelsLimit;
        auto sent = co_await cx.client.send(std::move(req));
        if (!sent) co_return fail(http::transport_error("ChatGPT", sent.error));
        http::Response& res = *sent.response;
        if (res.status() == 401 && attempt == 0) {
            auto renewing = refresh(cx, t);
            auto renewed = co_await std::move(renewing);
            if (!renewed) co_return fail(std::move(renewed.error()));
            t = renewed->access_token;
            continue;
        }
        const auto request_id = visible_ascii(res.header("x-request-id"));
        auto read = co_await res.read_all(http::kMaxJsonBytes);
        const std::string body = read.error ? std::string() : read.data.value_or("");
        if (res.status() < 200 || res.status() > 299)
            co_return fail(errors::http_error(res.status(), body, std::nullopt, request_id, now_ms()));
        auto parsed = json::parse(body);
        if (!parsed) co_return fail(ErrorCode::provider, i18n::Phrase(kInvalidModelList));
        auto list = parse_models(*parsed);
        {
            std::lock_guard lock(models_mu_);
            models_cache_ = ModelsCache{key, now_ms(), list};
        }
        co_return list;
    }
}

}  // namespace vortell::providers::chatgpt
