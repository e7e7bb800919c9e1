/*
 * Answers the provider commands by joining the fixed catalogue of providers with what the secrets
 * store, the database and the provider registry say about each. A pasted key is cleaned, written
 * to the secrets store and announced as a data change; the reply is then built from the stored
 * state. Replies carry the key only in its masked form. Azure differs from the others in having a
 * region stored beside its key.
 */
#include "commands/providers.h"

#include "app/args.h"
#include "commands/commands.h"
#include "core/i18n.h"
#include "core/util.h"
#include "db/agents.h"
#include "providers/azure.h"
#include "providers/registry.h"
#include "secrets/accounts.h"

namespace vortell::commands::providers {

namespace {

constexpr i18n::Text kPasteKey{"Lipește cheia API înainte de a salva.", "Paste the API key before saving.",
                               "Incolla la chiave API prima di salvare.",
                               "Pega la clave API antes de guardar."};

constexpr std::string_view kAzure = "azure_speech";
// Shown when the stored Azure region does not pass the cleaning.
constexpr std::string_view kDefaultRegion = "westeurope";

// The invisible characters a paste may carry: U+00A0, U+200B, U+200C, U+200D, U+2060, U+FEFF.
constexpr std::string_view kInvisible[] = {"\u00A0", "\u200B", "\u200C", "\u200D", "\u2060", "\uFEFF"};
// The quotes trimmed from both ends (not U+2018 and U+2019).
constexpr std::string_view kQuotes[] = {"\"", "'", "`", "\u00AB", "\u00BB", "\u201C", "\u201D", "\u201E"};

// Strips quotes from each end separately, so they need not match: abc" becomes abc.
std::string strip_quotes(std::string_view s) {
    // Repeats until a full pass finds nothing, because nested quotes can come in any order. For
    // '"abc"' the first pass finds no double quote at the ends and removes the single ones; the
    // second removes the double ones.
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        for (auto q : kQuotes) {
            if (s.starts_with(q)) {
                s.remove_prefix(q.size());
                changed = true;
            }
            if (s.ends_with(q)) {
                s.remove_suffix(q.size());
                changed = true;
            }
        }
    }
    return std::string(s);
}

Result<std::map<std::string, std::uint32_t>> usage_counts(app::AppState& state) {
    return state.db->with([](db::Conn& c) { return db::agents::provider_usage(c); });
}

}  // namespace

// Invisible characters go from anywhere in the text, ordinary spaces and quotes only from the
// ends. Can return an empty string, which the caller has to refuse.
std::string clean_api_key(std::string_view pasted) {
    std::string s;
    s.reserve(pasted.size());
    for (std::size_t i = 0; i < pasted.size();) {
        bool skipped = false;
        for (auto inv : kInvisible) {
            // Compares whole UTF-8 sequences: U+00A0 takes two bytes and both are skipped
            // together, leaving no stray byte in the key.
            if (pasted.substr(i).starts_with(inv)) {
                i += inv.size();
                skipped = true;
                break;
            }
        }
        if (!skipped) s.push_back(pasted[i++]);
    }
    // Trimmed before the quotes, so they stand at the ends, and again after them: " abc " in
    // quotes first loses the quotes, then the spaces inside them.
    std::string unquoted = strip_quotes(util::trim(s));
    return std::string(util::trim(unquoted));
}

Result<std::string> clean_region(std::optional<std::string_view> region) {
    return vortell::providers::azure::clean_region(region.value_or(std::string_view{}));
}

// The usage map is passed in so that a listing can count once for all providers.
Result<models::ProviderInfo> info(app::AppState& state, const catalog::ProviderSpec& spec,
                                  const std::map<std::string, std::uint32_t>& usage) {
    models::ProviderInfo out;
    const std::string account = secrets::provider_account(spec.id);
    // A secrets store that cannot be read fails the whole reply here, instead of showing the
    // provider as one without a key.
    if (spec.requires_key && !spec.coming_soon) out.masked_key = VT_TRY(state.secrets.masked(account));
    if (spec.auth == catalog::ProviderAuth::chatgpt) {
        if (state.hooks.chatgpt_connected) {
            out.configured = state.hooks.chatgpt_connected(state);
        } else {
            // Without the hook, the account counts as connected only if both entries exist. A
            // failed read counts as missing here and raises no error.
            auto a = state.secrets.masked(account);
            auto b = state.secrets.masked(secrets::kChatGptRegistration);
            out.configured = a && *a && b && *b;
        }
    } else {
        out.configured = out.masked_key.has_value();
    }
    out.id = std::string(spec.id);
    out.name = catalog::display_name(spec);
    out.description = catalog::description(spec);
    out.group = spec.group;
    out.capabilities = spec.capabilities;
    out.coming_soon = spec.coming_soon;
    // A local speech engine that is not built into this version cannot be used yet, whatever is
    // downloaded: its provider reads as coming soon until its engine registers it.
    if (spec.group == catalog::ProviderGroup::local && spec.id != "local_openai" && state.providers) {
        // The registry is asked about one stage: speech recognition if the provider has it,
        // otherwise speech synthesis.
        const auto stage = spec.capabilities.stt ? models::PipelineStage::stt : models::PipelineStage::tts;
        if (!state.providers->has(stage, spec.id)) out.coming_soon = true;
    }
    out.requires_key = spec.requires_key;
    out.auth = spec.auth;
    if (spec.key_url) out.key_url = std::string(*spec.key_url);
    if (auto it = usage.find(std::string(spec.id)); it != usage.end()) out.used_by_agents = it->second;
    if (spec.id == kAzure) {
        // A region that cannot be read or cleaned must not stop the listing, so the result falls
        // back to a usable value.
        auto stored = state.secrets.get(secrets::kAzureSpeechRegion);
        std::string text = stored && *stored ? **stored : std::string();
        auto region = clean_region(text);
        out.region = region ? *region : std::string(kDefaultRegion);
    }
    out.without_romanian = models::without_romanian(spec);
    return out;
}

// One provider that fails ends the listing with its error; no partial list is returned.
Result<std::vector<models::ProviderInfo>> list(app::AppState& state) {
    const auto usage = VT_TRY(usage_counts(state));
    std::vector<models::ProviderInfo> out;
    for (const auto& spec : catalog::all()) out.push_back(VT_TRY(info(state, spec, usage)));
    return out;
}

Result<models::ProviderInfo> set_key(app::AppState& state, std::string_view id, std::string_view key,
                                     std::optional<std::string_view> region) {
    const auto* spec = VT_TRY(catalog::require_keyed(id));
    const std::string cleaned = clean_api_key(key);
    // Tested after the cleaning, so a paste made only of spaces and quotes is refused and the
    // stored key survives.
    if (cleaned.empty()) return fail(AppError::invalid(kPasteKey.str()));
    if (spec->id == kAzure) {
        // The region and the key in one write: a keyring that refuses keeps both as they were.
        const auto r = VT_TRY(clean_region(region));
        VT_CHECK(state.secrets.update({{std::string(secrets::kAzureSpeechRegion), r},
                                       {secrets::provider_account(spec->id), cleaned}},
                                      {}));
    } else {
        // A region sent for any other provider is ignored.
        VT_TRY(state.secrets.set(secrets::provider_account(spec->id), cleaned));
    }
    // OpenAI's key also gives the knowledge base its embeddings.
    if (spec->id == "openai") knowledge_model_may_have_come(state);
    const auto usage = VT_TRY(usage_counts(state));
    // Announced after the write, so whoever reloads on this event finds the new key.
    state.events.data_changed(models::DataEntity::providers, spec->id);
    return info(state, *spec, usage);
}

Result<models::ProviderInfo> delete_key(app::AppState& state, std::string_view id) {
    const auto* spec = VT_TRY(catalog::require_keyed(id));
    // The key goes first: if its removal fails, the region is left in place as well.
    VT_CHECK(state.secrets.remove(secrets::provider_account(spec->id)));
    if (spec->id == kAzure) VT_CHECK(state.secrets.remove(secrets::kAzureSpeechRegion));
    const auto usage = VT_TRY(usage_counts(state));
    state.events.data_changed(models::DataEntity::providers, spec->id);
    return info(state, *spec, usage);
}

}  // namespace vortell::commands::providers

namespace vortell::commands {

using app::arg;
using app::CommandContext;
using app::typed;

Result<void> register_providers(app::Dispatcher& d) {
    app::Registrar reg(d);
    reg("provider_list",
                             typed([](CommandContext& ctx) { return providers::list(ctx.state); }));
    reg(
        "provider_set_key",
        typed(
            [](CommandContext& ctx, std::string id, std::string key, std::optional<std::string> region) {
                // The view points into `region`, which lives until this handler returns; `set_key`
                // finishes before that.
                std::optional<std::string_view> r;
                if (region) r = *region;
                return providers::set_key(ctx.state, id, key, r);
            },
            arg<std::string>("id"), arg<std::string>("key"), arg<std::optional<std::string>>("region")));
    reg(
        "provider_delete_key",
        typed([](CommandContext& ctx, std::string id) { return providers::delete_key(ctx.state, id); },
              arg<std::string>("id")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
