/*
 * Carries out the agent commands on two stores, the database for the definition and the vault for
 * its secrets, which share no transaction. The functions in `agents` therefore order their steps
 * by hand: creation and duplication write secrets first, then insert the row, and take the secrets
 * back if that fails. Vault accounts are named after the agent, tool and header, so a new id or a
 * rename means moving a secret. `register_agents` at the end binds these functions to command
 * names; changes are announced to the window after they succeed, by the function itself or by its
 * command.
 */
#include "commands/agents.h"

#include <algorithm>
#include <set>

#include "app/args.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/agent_services.h"
#include "db/agents.h"
#include "db/settings.h"
#include "db/templates.h"
#include "secrets/accounts.h"

namespace vortell::commands::agents {

namespace {

// The texts are positional: Romanian, English, Italian, Spanish. A new text has to keep this
// order.
constexpr i18n::Text kNewAgent{"Agent nou", "New agent", "Nuovo agente", "Nuevo agente"};
constexpr i18n::Text kLanguagesMissing{
    "Verificarea limbilor nu e încă disponibilă în această versiune.",
    "The language checks aren't available in this version yet.",
    "I controlli delle lingue non sono ancora disponibili in questa versione.",
    "Las comprobaciones de idioma aún no están disponibles en esta versión."};

// Removes accounts written by a creation that then failed; a removal that fails is logged only.
void undo_secrets(app::AppState& state, const std::vector<std::string>& written) {
    // A failed removal does not stop the loop, so the remaining accounts are still tried. The
    // caller goes on to return the error that made the creation fail.
    for (const auto& account : written) {
        if (auto r = state.secrets.remove(account); !r) {
            logger().warn("agenți: secretul unei creări eșuate nu a putut fi șters: {}", code_name(r.error().code));
        }
    }
}

// In one hold of the database lock: the read and the write of the reference.
Result<models::Agent> set_webhook_ref(app::AppState& state, std::string_view id, std::optional<std::string> ref) {
    return state.db->with([&](db::Conn& c) { return db::agents::set_webhook_ref(c, id, std::move(ref)); });
}

}  // namespace

std::string new_agent_name() { return kNewAgent.str(); }
AppError languages_missing() { return AppError::make(ErrorCode::coming_soon, kLanguagesMissing.str()); }

models::AgentLanguage agent_language_of(models::UiLanguage ui) {
    switch (ui) {
        case models::UiLanguage::en: return models::AgentLanguage::en_us;
        case models::UiLanguage::it: return models::AgentLanguage::it_it;
        case models::UiLanguage::es: return models::AgentLanguage::es_es;
        // Romanian leaves the switch and shares the return below with any value outside the
        // enumerators. Without a `default`, the compiler can warn when a new UI language has no
        // case here.
        case models::UiLanguage::ro: break;
    }
    return models::AgentLanguage::ro_ro;
}

bool is_mask(std::string_view value) {
    // Counts bytes, not characters: a bullet takes three bytes in UTF-8, so four make 12. Four
    // bullets followed by "1234" are 16 bytes and count as a mask; three bullets are 9 bytes and
    // do not.
    return value.size() >= 12 && value.substr(0, 12) == secrets::kBullets;
}

// Works in two passes. The first settles each secret header of `input` and notes the accounts
// still needed; the second removes the accounts of `previous` that were not noted. With an empty
// `previous`, as at creation, the second pass does nothing.
Result<void> persist_tool_secrets(app::AppState& state, std::string_view agent_id,
                                  const std::vector<models::ToolDef>& previous, models::AgentInput& input,
                                  std::vector<std::string>* written) {
    std::set<std::string> in_use;
    // Returns the masked form that replaces the value in `input`. The account is recorded only
    // after the vault accepted it, so an undo does not go after an account this call failed to
    // write.
    auto store = [&](const std::string& account, std::string_view value) -> Result<std::string> {
        auto masked = VT_TRY(state.secrets.set(account, value));
        if (written) written->push_back(account);
        return masked;
    };
    for (auto& tool : input.tools) {
        for (auto& h : tool.headers) {
            // Trimmed before the account name is built from it; otherwise "X-Key" and "X-Key "
            // would lead to two different accounts.
            h.name = std::string(util::trim(h.name));
            // A plain header keeps its value in the definition. As its account is not noted in
            // `in_use`, a header that was secret before and no longer is loses its vault entry in
            // the second pass.
            if (!h.secret) continue;
            const auto account = secrets::tool_header_account(agent_id, tool.id, h.name);
            // An emptied value means the secret is to go: skipping the insertion into `in_use`
            // leaves its account to the second pass. A value of blanks alone is treated the same
            // way.
            if (util::trim(h.value).empty()) {
                h.value.clear();
                continue;
            }
            // Three cases follow. A value that is no mask is a new secret and gets stored. A mask
            // whose account holds a secret means "unchanged", and the header is left as it is. A
            // mask with no secret under its account leads to the search below.
            if (!is_mask(h.value)) {
                h.value = VT_TRY(store(account, h.value));
            } else if (!VT_TRY(state.secrets.get(account))) {
                // A header renamed (or its tool new): look for the secret under the old name.
                std::string moved;
                auto prev_tool = std::find_if(previous.begin(), previous.end(),
                                              [&](const models::ToolDef& t) { return t.id == tool.id; });
                if (prev_tool != previous.end()) {
                    // The name has changed, so the masked value is what links the two headers. Say
                    // "X-A" comes back as "X-B" with the same mask: the account of "X-B" is empty,
                    // the secret is read from that of "X-A" and stored under "X-B", and the second
                    // pass then removes "X-A".
                    auto prev_h = std::find_if(prev_tool->headers.begin(), prev_tool->headers.end(),
                                               [&](const models::ToolHeader& p) { return p.secret && p.value == h.value; });
                    if (prev_h != prev_tool->headers.end()) {
                        auto old = state.secrets.get(secrets::tool_header_account(agent_id, tool.id, prev_h->name));
                        if (old && *old) moved = **old;
                    }
                }
                // With no secret found, the value becomes empty instead of keeping a mask that
                // stands for nothing.
                h.value = moved.empty() ? std::string() : VT_TRY(store(account, moved));
            }
            in_use.insert(account);
        }
    }
    // This pass has to come last: a renamed header's secret is read from its old account in the
    // loop above, and removing that account earlier would lose it.
    for (const auto& tool : previous) {
        for (const auto& h : tool.headers) {
            if (!h.secret) continue;
            const auto account = secrets::tool_header_account(agent_id, tool.id, h.name);
            if (!in_use.contains(account)) VT_CHECK(state.secrets.remove(account));
        }
    }
    return {};
}

// Emits no change event; each command that calls it does so after success.
Result<models::Agent> create_with(app::AppState& state, models::AgentInput input) {
    input = VT_TRY(db::agents::normalize(std::move(input)));
    // The id is made here and not by the insert, because the vault accounts written before the
    // insert contain it.
    const std::string id = util::new_uuid();
    // A reference that came with the input would name an account not belonging to this new id. The
    // header is set later through `webhook_auth_set`.
    input.webhooks.auth_header_ref.reset();
    std::vector<std::string> written;
    // On failure some secrets may already be stored, and `written` lists exactly those, so a
    // half-finished pass can be undone too.
    if (auto r = persist_tool_secrets(state, id, {}, input, &written); !r) {
        undo_secrets(state, written);
        return fail(std::move(r).error());
    }
    auto agent = state.db->with([&](db::Conn& c) { return db::agents::insert(c, id, input); });
    if (!agent) undo_secrets(state, written);
    return agent;
}

boost::asio::awaitable<Result<NewAgentBasis>> new_agent_basis(app::AppState& state) {
    // The language comes from the settings as stored in the database. The lock is released when
    // `with` returns, so it is not held during the wait for the stages below.
    VT_CO_TRY(const auto settings, state.db->with([](db::Conn& c) { return db::settings::load(c); }));
    const auto language = agent_language_of(settings.language);
    auto stages = co_await new_agent_stages(state, language);
    // Of the snapshot, just the three stages go on into the basis.
    co_return NewAgentBasis{language, db::templates::Stages{stages.stt, stages.llm, stages.tts}};
}

boost::asio::awaitable<models::EngineSnapshot> new_agent_stages(app::AppState& state, models::AgentLanguage language) {
    // The hook is looked up at each call, so a provider registry installed after registration is
    // still used. Without it, the agent starts with three unconfigured stages.
    if (state.hooks.new_agent_stages) {
        auto work = state.hooks.new_agent_stages(state, language);  // logs its choice
        co_return co_await std::move(work);
    }
    models::EngineSnapshot e;
    e.stt = db::unconfigured_stage(models::PipelineStage::stt);
    e.llm = db::unconfigured_stage(models::PipelineStage::llm);
    e.tts = db::unconfigured_stage(models::PipelineStage::tts);
    logger().info("agent nou: Ascultă = {}/{}, Gândește = {}/{}, Vorbește = {}/{}", e.stt.provider, e.stt.model,
                  e.llm.provider, e.llm.model, e.tts.provider, e.tts.model);
    co_return e;
}

Result<models::Agent> update(app::AppState& state, std::string_view id, models::AgentInput input) {
    // The stored agent is needed for two things below: its webhook reference, and its old tools,
    // against which renamed and removed secret headers are found.
    const auto stored = VT_TRY(state.db->with([&](db::Conn& c) { return db::agents::get(c, id); }));
    input = VT_TRY(db::agents::normalize(std::move(input)));
    // The stored reference replaces whatever the editor sent, so an edit can neither set nor drop
    // it; `webhook_auth_set` and `webhook_auth_delete` do that.
    input.webhooks.auth_header_ref = stored.input.webhooks.auth_header_ref;
    // Must run before the database update: it swaps the secret header values in `input` for their
    // masked form, and `input` is what gets stored next.
    VT_CHECK(persist_tool_secrets(state, id, stored.input.tools, input));
    auto agent = VT_TRY(state.db->with([&](db::Conn& c) { return db::agents::update(c, id, input); }));
    state.events.data_changed(models::DataEntity::agents, id);
    return agent;
}

Result<void> remove(app::AppState& state, std::string_view id) {
    // Read before the deletion, since the tool list that names the secret accounts goes away with
    // the row.
    const auto stored = VT_TRY(state.db->with([&](db::Conn& c) { return db::agents::get(c, id); }));
    // The row goes first: if the database refuses the deletion, the agent still has all its
    // secrets.
    VT_CHECK(state.db->with([&](db::Conn& c) { return db::agents::delete_agent(c, id); }));
    VT_CHECK(state.secrets.remove(secrets::agent_webhook_auth_account(id)));
    // A set, because the definition and the vault's index usually name the same accounts and each
    // should be removed once.
    std::set<std::string> owned;
    for (const auto& tool : stored.input.tools) {
        for (const auto& h : tool.headers) {
            if (h.secret) owned.insert(secrets::tool_header_account(id, tool.id, h.name));
        }
    }
    // A tool list that did not read (a damaged row) names no header: the vault's own index still
    // knows which of its accounts were the agent's.
    const std::string prefix = fmt::format("agent:{}:tool:", id);
    // If the index cannot be read, the list is empty and the accounts known from the definition
    // are still removed. The prefix ends in ":tool:", so an id that merely begins like this one
    // does not match: "agent:7:tool:" is not the start of "agent:70:tool:x".
    for (const auto& account : state.secrets.known_accounts().value_or(std::vector<std::string>{})) {
        if (account.starts_with(prefix)) owned.insert(account);
    }
    for (const auto& account : owned) VT_CHECK(state.secrets.remove(account));
    state.events.data_changed(models::DataEntity::agents, id);
    // Sent without an id, as no single number is named: the window is told that the numbers as a
    // whole may have changed.
    state.events.data_changed(models::DataEntity::numbers);
    return {};
}

Result<models::Agent> duplicate(app::AppState& state, std::string_view id) {
    const auto source = VT_TRY(state.db->with([&](db::Conn& c) { return db::agents::get(c, id); }));
    const std::string copy_id = util::new_uuid();
    models::AgentInput copy = source.input;
    copy.name = VT_TRY(state.db->with([&](db::Conn& c) { return db::agents::copy_name(c, source.input.name); }));
    // The copy starts paused whatever the state of its source, until someone sets its status.
    copy.status = models::AgentStatus::paused;
    // The copied reference names the source's account. It is filled in again below, with the
    // copy's own account, if the source has a webhook secret.
    copy.webhooks.auth_header_ref.reset();

    std::vector<std::string> written;
    auto copy_secrets = [&]() -> Result<void> {
        for (std::size_t t = 0; t < copy.tools.size(); ++t) {
            auto& tool = copy.tools[t];
            // The old tool id is kept because the secret is still filed under it, while the new
            // account is built from the new id. Both are needed in the same round.
            const std::string old_tool_id = tool.id;
            tool.id = util::new_uuid();
            for (const auto& h : tool.headers) {
                if (!h.secret) continue;
                auto value = VT_TRY(state.secrets.get(secrets::tool_header_account(id, old_tool_id, h.name)));
                // A secret header with nothing in the vault is passed over and does not stop the
                // duplication.
                if (!value) continue;
                const auto account = secrets::tool_header_account(copy_id, tool.id, h.name);
                // The masked form returned here is not needed, as the header was copied together
                // with its mask.
                VT_TRY(state.secrets.set(account, *value));
                written.push_back(account);
            }
        }
        auto hook = VT_TRY(state.secrets.get(secrets::agent_webhook_auth_account(id)));
        if (hook) {
            const auto account = secrets::agent_webhook_auth_account(copy_id);
            VT_TRY(state.secrets.set(account, *hook));
            written.push_back(account);
            // Set only after the secret is stored, so the copy does not refer to an account that
            // was never written.
            copy.webhooks.auth_header_ref = account;
        }
        return {};
    };
    if (auto r = copy_secrets(); !r) {
        undo_secrets(state, written);
        return fail(std::move(r).error());
    }
    // The insert comes last because `copy` gets its tool ids and its webhook reference while the
    // secrets are copied.
    auto agent = state.db->with([&](db::Conn& c) { return db::agents::insert(c, copy_id, copy); });
    if (!agent) {
        undo_secrets(state, written);
        return agent;
    }
    state.events.data_changed(models::DataEntity::agents, copy_id);
    return agent;
}

Result<std::optional<std::string>> webhook_auth_get(app::AppState& state, std::string_view agent_id) {
    // The agent itself is not used: the read makes an unknown id an error, where the vault alone
    // would merely report that no header is set.
    VT_TRY(state.db->with([&](db::Conn& c) { return db::agents::get(c, agent_id); }));
    return state.secrets.masked(secrets::agent_webhook_auth_account(agent_id));
}

Result<std::string> webhook_auth_set(app::AppState& state, std::string_view agent_id, std::string_view value) {
    const auto stored = VT_TRY(state.db->with([&](db::Conn& c) { return db::agents::get(c, agent_id); }));
    const auto account = secrets::agent_webhook_auth_account(agent_id);
    // The agent must be able to carry the header before the value is kept: a webhook in plain
    // http to another computer would refuse the reference below, and a value stored anyway would
    // show as set although it is never sent.
    auto with_ref = stored.input;
    // This is a trial copy for the check and is not stored. The reference is written later by
    // `set_webhook_ref`, which changes the current row, so an edit made in between is not
    // overwritten with this older reading.
    with_ref.webhooks.auth_header_ref = account;
    VT_CHECK(db::agents::check_secrets(agent_id, with_ref));
    // Has to be read before the new value is written, as it is what the vault returns to if the
    // reference is refused.
    const auto previous = VT_TRY(state.secrets.get(account));
    auto masked = VT_TRY(state.secrets.set(account, value));
    if (auto ref = set_webhook_ref(state, agent_id, account); !ref) {
        // The agent changed meanwhile (say, to such a webhook): the vault goes back to what it held.
        Result<void> undone;
        // An earlier secret is put back; where there was none, the new account is removed, so no
        // header shows as set after a failure.
        if (previous) {
            if (auto r = state.secrets.set(account, *previous); !r) undone = fail(std::move(r).error());
        } else {
            undone = state.secrets.remove(account);
        }
        // A failed restoration is logged only. The caller gets the error of the reference, which
        // is the reason the command failed.
        if (!undone) logger().warn("agenți: secretul webhookului nu a putut fi readus: {}", code_name(undone.error().code));
        return fail(std::move(ref).error());
    }
    state.events.data_changed(models::DataEntity::agents, agent_id);
    return masked;
}

Result<void> webhook_auth_delete(app::AppState& state, std::string_view agent_id) {
    VT_TRY(state.db->with([&](db::Conn& c) { return db::agents::get(c, agent_id); }));
    // If the vault refuses the removal, the command ends here with the reference still in place,
    // matching the secret that is still stored. Deleting clears the reference through
    // `std::nullopt`.
    VT_CHECK(state.secrets.remove(secrets::agent_webhook_auth_account(agent_id)));
    VT_TRY(set_webhook_ref(state, agent_id, std::nullopt));
    state.events.data_changed(models::DataEntity::agents, agent_id);
    return {};
}

}  // namespace vortell::commands::agents

namespace vortell::commands {

namespace asio = boost::asio;
using app::arg;
using app::CommandContext;
using app::typed;
using models::Agent;
using models::AgentInput;

Result<void> register_agents(app::Dispatcher& d) {
    app::Registrar reg(d);

    reg("agent_list", typed([](CommandContext& ctx) {
            return ctx.state.db->with([](db::Conn& c) { return db::agents::list(c); });
        }));
    reg("agent_get", typed(
                         [](CommandContext& ctx, std::string id) {
                             return ctx.state.db->with([&](db::Conn& c) { return db::agents::get(c, id); });
                         },
                         app::arg<std::string>("id")));
    // Prepares a definition for the editor and stores nothing; the agent comes into being with
    // "agent_create".
    reg("agent_blank",
        typed(
            [](CommandContext& ctx, std::optional<std::string> name) -> asio::awaitable<Result<AgentInput>> {
                VT_CO_TRY(auto basis, co_await agents::new_agent_basis(ctx.state));
                // The limit of saving, told now: a name the editor is given must be one it can save.
                if (name) VT_CO_CHECK(db::agents::check_name_length(*name));
                // The default name stands in for an absent name, not for an empty one: whatever
                // passed the length check is used as given.
                std::string n = name ? *name : agents::new_agent_name();
                co_return db::templates::blank_with(std::move(n), basis.stages, basis.language);
            },
            arg<std::optional<std::string>>("name")));
    reg("agent_create", typed(
                            [](CommandContext& ctx, AgentInput input) -> Result<Agent> {
                                auto agent = VT_TRY(agents::create_with(ctx.state, std::move(input)));
                                // Announced here because `create_with` does not do it;
                                // "agent_create_from_template" below does the same.
                                ctx.state.events.data_changed(models::DataEntity::agents, agent.id);
                                return agent;
                            },
                            arg<AgentInput>("input")));
    reg("agent_update", typed(
                            [](CommandContext& ctx, std::string id, AgentInput input) {
                                return agents::update(ctx.state, id, std::move(input));
                            },
                            arg<std::string>("id"), arg<AgentInput>("input")));
    reg("agent_set_status",
        typed(
            [](CommandContext& ctx, std::string id, models::AgentStatus status) -> Result<Agent> {
                auto agent = VT_TRY(ctx.state.db->with([&](db::Conn& c) {
                    // The status is reduced to "paused or not", so any status other than `paused`
                    // is passed on as false.
                    return db::agents::set_status(c, id, status == models::AgentStatus::paused);
                }));
                ctx.state.events.data_changed(models::DataEntity::agents, id);
                return agent;
            },
            arg<std::string>("id"), arg<models::AgentStatus>("status")));
    reg("agent_delete", typed([](CommandContext& ctx, std::string id) { return agents::remove(ctx.state, id); },
                              arg<std::string>("id")));

    reg("agent_templates", typed([](CommandContext&) -> Result<std::vector<models::AgentTemplate>> {
            return db::templates::list();
        }));
    reg("agent_create_from_template",
        typed(
            [](CommandContext& ctx, models::AgentTemplateId id) -> asio::awaitable<Result<Agent>> {
                VT_CO_TRY(auto basis, co_await agents::new_agent_basis(ctx.state));
                auto input = db::templates::build_with(id, basis.stages, basis.language);
                // The template's name goes through the database before the creation, which then
                // normalizes and stores the whole input like any other new agent.
                VT_CO_TRY(input.name, ctx.state.db->with([&](db::Conn& c) { return db::agents::template_name(c, input.name); }));
                auto agent = agents::create_with(ctx.state, std::move(input));
                // A failed creation sends no event; its error is returned as it is.
                if (agent) ctx.state.events.data_changed(models::DataEntity::agents, agent->id);
                co_return agent;
            },
            arg<models::AgentTemplateId>("template")));
    reg("agent_duplicate", typed([](CommandContext& ctx, std::string id) { return agents::duplicate(ctx.state, id); },
                                 arg<std::string>("id")));

    reg("agent_webhook_auth_get",
        typed([](CommandContext& ctx, std::string id) { return agents::webhook_auth_get(ctx.state, id); },
              arg<std::string>("agent_id")));
    // The answer is the masked form, so the secret itself does not travel back to the window.
    reg("agent_webhook_auth_set",
        typed([](CommandContext& ctx, std::string id,
                 std::string value) { return agents::webhook_auth_set(ctx.state, id, value); },
              arg<std::string>("agent_id"), arg<std::string>("value")));
    reg("agent_webhook_auth_delete",
        typed([](CommandContext& ctx, std::string id) { return agents::webhook_auth_delete(ctx.state, id); },
              arg<std::string>("agent_id")));

    // Works on the definition the window sends, so an agent can be checked before it is saved. The
    // hook is tested at each call and not at registration, so the command starts to answer once a
    // language module is installed; until then it returns the `coming_soon` error.
    reg("agent_language_status",
        typed(
            [](CommandContext& ctx, AgentInput agent) -> Result<std::vector<models::LanguageProfileStatus>> {
                if (!ctx.state.hooks.language_status) return fail(agents::languages_missing());
                return ctx.state.hooks.language_status(ctx.state, agent);
            },
            arg<AgentInput>("agent")));
    // Same rule as above, for a single language named by the window, which is passed separately
    // from the agent's own definition.
    reg("agent_language_profile",
        typed(
            [](CommandContext& ctx, AgentInput agent, models::AgentLanguage language) -> Result<models::LanguageProfile> {
                if (!ctx.state.hooks.language_profile) return fail(agents::languages_missing());
                return ctx.state.hooks.language_profile(ctx.state, agent, language);
            },
            arg<AgentInput>("agent"), arg<models::AgentLanguage>("language")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
