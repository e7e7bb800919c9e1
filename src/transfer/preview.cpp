/*
 * Compares a loaded bundle with the local database, the vault and the local models, and builds the
 * preview of what its import would add, update, clash with or leave missing. `preview` does the
 * row comparison inside a single `db.with` call, then works from the bundle, the vault's account
 * names and the model list. `label`, `account_label`, `agents_using`, `counts` and `checks` each
 * turn part of the bundle into text or numbers for it. The bundle must already be at the current
 * schema with its rows repaired, as `load` leaves it, because rows are compared field for field
 * with local ones.
 */
#include "transfer/preview.h"

#include <unordered_map>

#include "core/catalog.h"
#include "core/util.h"
#include "db/settings.h"
#include "transfer/texts.h"

namespace vortell::transfer {

namespace {

// One table whose rows are compared by id, and the kind its items carry in the preview.
struct Compared {
    std::string_view table;
    TransferItemKind kind;
};
// The order here is the order of the preview's items, since `preview` walks this array. Rows of a
// table left out, such as calls, are counted but never compared.
constexpr Compared COMPARED[] = {{"agents", TransferItemKind::agent},
                                 {"mcp_servers", TransferItemKind::mcp_server},
                                 {"sip_accounts", TransferItemKind::sip_account},
                                 {"numbers", TransferItemKind::number},
                                 {"documents", TransferItemKind::document}};

// A time that is missing or not an integer counts as 0, so such a row reads as older than a row
// with a positive time.
std::int64_t updated_at(const Row& r) {
    auto it = r.find("updated_at");
    if (it == r.end() || !it->is_number_integer()) return 0;
    // An unsigned value above INT64_MAX would turn negative in the conversion below;
    // 9223372036854775808, for instance, gives 0 instead.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return it->get<std::int64_t>();
}

// Empty parts are kept and the result has at least one part, so callers may read `parts[0]`
// without a check: "a::b" gives "a", "", "b", and "" gives one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// The fallback is used only when no row has the id; a row that is found but has an empty name
// gives an empty label.
std::string bundle_label(const Bundle& b, std::string_view table, const std::string& id, std::string fallback) {
    for (const auto& r : rows_of(b, table)) {
        if (text_of(r, "id") == id) return label(table, r);
    }
    return fallback;
}

// For a column that holds JSON as text. Empty or unparsable text becomes null, so callers need
// only test `is_object` and one damaged column does not fail the preview.
json::Value parsed(const Row& r, std::string_view member) {
    const auto t = text_of(r, member);
    if (t.empty()) return nullptr;
    auto v = json::parse(t);
    return v ? *v : json::Value(nullptr);
}

}  // namespace

std::string label(std::string_view table, const Row& row) {
    if (table == "agents" || table == "documents") return text_of(row, "name");
    if (table == "sip_accounts") return text_of(row, "label");
    if (table == "numbers") {
        const auto e164 = text_of(row, "e164");
        const auto l = text_of(row, "label");
        // With number "+15550100" and label "Desk" this gives "+15550100 · Desk"; without a label,
        // the number alone.
        return l.empty() ? e164 : e164 + " · " + l;
    }
    if (table == "mcp_servers") {
        const auto cfg = json_field(row);
        if (cfg.is_object() && cfg.contains("name") && cfg["name"].is_string()) return cfg["name"].get<std::string>();
        return texts::mcp_server.str();
    }
    return text_of(row, "id");
}

// Works on account names only, never on the keys stored under them. The exact names are tested
// first because they also begin with "provider:" and would otherwise get the general provider
// label.
std::string account_label(std::string_view account, const Bundle& b) {
    if (account == "provider:twilio_auth_token") return texts::label_twilio_token.str();
    if (account == "provider:telnyx_api_key") return texts::label_telnyx_key.str();
    if (account == "provider:zadarma_api_key") return texts::label_zadarma_key.str();
    if (account == "provider:zadarma_api_secret") return texts::label_zadarma_secret.str();
    if (account == "provider:azure_speech:region") return texts::label_azure_region.str();
    if (account.starts_with("provider:")) {
        // 9 is the length of "provider:". An id outside the list below is shown as it stands and
        // is not looked up in the catalogue.
        const std::string id(account.substr(9));
        static constexpr std::string_view known[] = {
            "openai", "anthropic", "gemini", "chatgpt", "groq", "deepseek", "deepgram", "elevenlabs", "cartesia", "azure_speech",
            "gladia", "soniox", "rime", "sarvam", "hume", "neets", "aicoustics", "local_openai", "local_whisper", "local_piper",
            "local_supertonic", "local_kokoro"};
        std::string name = id;
        if (std::find(std::begin(known), std::end(known), id) != std::end(known)) {
            if (const auto* spec = catalog::get(id)) name = catalog::display_name(*spec);
        }
        return i18n::format(texts::label_provider_key, name);
    }
    // "sip:a1:password" splits into three parts, and the middle one is the id looked up in the
    // bundle's rows, so the label names the account as the file does, even if it does not exist
    // here yet.
    const auto parts = split(account, ':');
    if (parts.size() == 3 && parts[0] == "sip" && parts[2] == "password") {
        return i18n::format(texts::label_sip_password, bundle_label(b, "sip_accounts", parts[1], "SIP"));
    }
    if (parts.size() >= 2 && parts[0] == "mcp") {
        return i18n::format(texts::label_mcp_secret, bundle_label(b, "mcp_servers", parts[1], ""));
    }
    if (parts.size() == 3 && parts[0] == "agent" && parts[2] == "webhook_auth") {
        return i18n::format(texts::label_webhook_auth, bundle_label(b, "agents", parts[1], ""));
    }
    if (parts.size() >= 3 && parts[0] == "agent" && parts[2] == "tool") {
        return i18n::format(texts::label_tool_header, bundle_label(b, "agents", parts[1], ""));
    }
    // A name of no known shape is shown whole, so an unexpected account still appears in the
    // preview.
    return std::string(account);
}

// Gives one pair of agent name and model for each stage configuration that uses the provider, both
// the agent's own and its fallback. An agent whose `llm` and `llm` fallback both use it therefore
// appears twice. The model is empty when the configuration names none.
std::vector<std::pair<std::string, std::string>> agents_using(const std::map<std::string, Rows>& tables,
                                                              std::string_view provider) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = tables.find("agents");
    if (it == tables.end()) return out;
    for (const auto& a : it->second) {
        const auto adv = parsed(a, "advanced");
        const json::Value fallbacks = adv.is_object() && adv.contains("fallbacks") ? adv["fallbacks"] : json::Value(nullptr);
        for (const char* stage : {"stt", "llm", "tts"}) {
            const json::Value own = parsed(a, stage);
            const json::Value fb = fallbacks.is_object() && fallbacks.contains(stage) ? fallbacks[stage] : json::Value(nullptr);
            for (const auto* cfg : {&own, &fb}) {
                if (!cfg->is_object()) continue;
                auto p = cfg->find("provider");
                if (p == cfg->end() || !p->is_string() || p->get<std::string>() != provider) continue;
                auto m = cfg->find("model");
                out.emplace_back(text_of(a, "name"), m != cfg->end() && m->is_string() ? m->get<std::string>() : "");
            }
        }
    }
    return out;
}

TransferCounts counts(const Bundle& b, const std::vector<StagedFile>& files) {
    TransferCounts c;
    auto n = [&](std::string_view t) { return static_cast<std::uint32_t>(rows_of(b, t).size()); };
    c.agents = n("agents");
    c.mcp_servers = n("mcp_servers");
    c.numbers = n("numbers");
    c.sip_accounts = n("sip_accounts");
    c.documents = n("documents");
    c.calls = n("calls");
    // Recordings are counted from the staged files, not from the call rows: a call whose recording
    // is not in the file adds to `calls` but not to `recordings`.
    for (const auto& f : files) {
        if (f.name.starts_with("recordings/")) ++c.recordings;
    }
    c.secrets = b.secrets ? static_cast<std::uint32_t>(b.secrets->size()) : 0;
    return c;
}

// Things the user should look at on this machine after the import. A setting that is absent or of
// another type adds no line.
std::vector<std::string> checks(const Bundle& b) {
    std::vector<std::string> out;
    const auto port = setting_json(b.settings, "server_port");
    if (port.is_number_unsigned() && port.get<std::uint64_t>() != 8787) {
        out.push_back(i18n::format(texts::check_port, port.get<std::uint64_t>()));
    }
    const auto url = setting_json(b.settings, "public_url");
    if (url.is_string()) out.push_back(i18n::format(texts::check_public_url, url.get<std::string>()));
    const auto llm = setting_json(b.settings, "local_llm_endpoint");
    if (llm.is_string()) {
        const auto s = llm.get<std::string>();
        // A local server address that points to the same machine needs no line; one that names
        // another host may not be reachable from here.
        if (s.find("://127.0.0.1") == std::string::npos && s.find("://localhost") == std::string::npos &&
            s.find("://[::1]") == std::string::npos) {
            out.push_back(i18n::format(texts::check_llm_server, s));
        }
    }
    for (const auto& [agent, model] : agents_using(b.tables, "local_openai")) {
        if (!model.empty()) out.push_back(i18n::format(texts::check_local_model, agent, model));
    }
    for (const auto& r : rows_of(b, "mcp_servers")) {
        const auto cfg = json_field(r);
        if (!cfg.is_object() || !cfg.contains("transport") || cfg["transport"] != "stdio") continue;
        // A member that is missing or not a string is shown as empty text, so an incomplete
        // configuration still gets its line.
        auto str = [&](const char* k) { return cfg.contains(k) && cfg[k].is_string() ? cfg[k].get<std::string>() : ""; };
        out.push_back(i18n::format(texts::check_local_command, str("name"), str("command")));
    }
    // Added whatever the bundle holds, so the list is never empty.
    out.push_back(texts::check_devices.str());
    return out;
}

std::set<std::string> local_has(const secrets::Secrets& vault) {
    std::set<std::string> out;
    // If the vault cannot list its accounts the set stays empty: the preview still succeeds, but
    // reports the file's keys as missing.
    if (auto names = vault.known_accounts()) out.insert(names->begin(), names->end());
    return out;
}

Result<TransferPreview> preview(db::Db& db, const secrets::Secrets& vault, const LocalModels& models, const Loaded& loaded) {
    const Bundle& b = loaded.bundle;
    TransferPreview p;
    VT_CHECK(db.with([&](db::Conn& c) -> Result<void> {
        for (const auto& [table, kind] : COMPARED) {
            const Rows local = VT_TRY(dump(c, table));
            // The pointers refer into `local`, which must stay unchanged and outlive this map.
            std::unordered_map<std::string, const Row*> by_id;
            for (const auto& r : local) by_id[text_of(r, "id")] = &r;
            const Rows& file = rows_of(b, table);
            std::set<std::string> file_ids;
            for (const auto& r : file) file_ids.insert(text_of(r, "id"));
            for (const auto& r : file) {
                const auto id = text_of(r, "id");
                TransferItem item{kind, id, label(table, r), TransferAction::add, std::nullopt};
                if (auto it = by_id.find(id); it != by_id.end()) {
                    if (same_row(*it->second, r)) {
                        item.action = TransferAction::same;
                    } else if (updated_at(r) < updated_at(*it->second)) {
                        item.action = TransferAction::conflict;
                        item.detail = texts::older_copy.str();
                    } else {
                        item.action = TransferAction::update;
                    }
                }
                // Looks for a different local row that the file's row would clash with. This
                // overrides the action chosen by id, even `same`, and the first clash found
                // supplies the detail.
                for (const auto& l : local) {
                    if (text_of(l, "id") == id) continue;
                    // A number without a carrier id matches nothing (empty ids are not one number).
                    if (table == "numbers" && !text_of(r, "sid").empty() && text_of(l, "sid") == text_of(r, "sid")) {
                        item.action = TransferAction::conflict;
                        item.detail = i18n::format(texts::number_exists, label(table, l));
                        break;
                    }
                    if (table == "mcp_servers" && text_of(l, "prefix") == text_of(r, "prefix")) {
                        item.action = TransferAction::conflict;
                        item.detail = texts::same_prefix.str();
                        break;
                    }
                    if (table == "sip_accounts") {
                        const auto k = text_of(r, "kind");
                        // For these three kinds a local account of the same kind under another id
                        // is a conflict; accounts of other kinds can stand side by side.
                        if ((k == "twilio" || k == "telnyx" || k == "zadarma") && text_of(l, "kind") == k) {
                            item.action = TransferAction::conflict;
                            item.detail = k == "twilio"   ? texts::twilio_sip_replaced.str()
                                          : k == "telnyx" ? texts::telnyx_replaced.str()
                                                          : texts::zadarma_replaced.str();
                            break;
                        }
                    }
                }
                p.items.push_back(std::move(item));
            }
            // Filled whatever the user later chooses, since this function is not told the import
            // mode: the local rows whose id the file lacks.
            for (const auto& l : local) {
                const auto id = text_of(l, "id");
                if (!file_ids.contains(id)) p.removed_on_replace.push_back({kind, id, label(table, l), TransferAction::remove, {}});
            }
        }
        // The Twilio account is a setting, not a row, so it is compared apart from the tables.
        // Both account ids are masked before they enter the preview.
        const auto sid = setting_json(b.settings, "twilio.account_sid");
        if (sid.is_string()) {
            const auto here = VT_TRY(db::settings::get_raw<std::string>(c, "twilio.account_sid"));
            const auto theirs = sid.get<std::string>();
            TransferItem item{TransferItemKind::twilio, "twilio", i18n::format(texts::twilio_label, util::mask_secret(theirs)),
                              TransferAction::add, std::nullopt};
            if (here && !here->empty()) {
                if (*here == theirs) {
                    item.action = TransferAction::same;
                } else {
                    item.action = TransferAction::conflict;
                    item.detail = i18n::format(texts::other_twilio, util::mask_secret(*here));
                }
            }
            p.items.push_back(std::move(item));
        }
        return {};
    }));
    const auto has = local_has(vault);
    // A file that carries keys lists those it brings and reports none missing. A file without them
    // names its accounts, and those the vault lacks are the keys to enter by hand.
    if (b.secrets) {
        for (const auto& [k, v] : *b.secrets) p.secrets_included.push_back(account_label(k, b));
    } else {
        for (const auto& a : b.secret_accounts) {
            // ChatGPT accounts are left out here because `chatgpt_reconnect` below reports them.
            if (is_chatgpt_account(a) || has.contains(a)) continue;
            p.missing_keys.push_back(account_label(a, b));
        }
    }
    std::set<std::string> ready;
    for (const auto& m : models.ready) ready.insert(m.id);
    for (const auto& m : b.local_models) {
        if (ready.contains(m.id)) continue;
        // The last value is true only for a model that was not imported and that the catalogue
        // has. `in_catalogue` may be unset, so it is tested before the call.
        p.missing_models.push_back({m.id, m.name, !m.imported && models.in_catalogue && models.in_catalogue(m.id)});
    }
    // Needed when the file says it was connected or when an agent uses it in a stage or a
    // fallback; asked for only if the vault has no such account.
    const bool chatgpt_needed = b.chatgpt_connected || !agents_using(b.tables, "chatgpt").empty();
    p.chatgpt_reconnect = chatgpt_needed && !has.contains("provider:chatgpt");

    auto& t = p.telephony;
    const auto sid = setting_json(b.settings, "twilio.account_sid");
    t.twilio_account = sid.is_string() && !sid.get<std::string>().empty();
    for (const auto& r : rows_of(b, "sip_accounts")) {
        if (text_of(r, "kind") == "twilio") t.twilio_sip = true;
        else ++t.sip_accounts;
    }
    // Only a JSON true counts; a missing setting or the text "true" reads as off.
    t.tunnel = setting_json(b.settings, "twilio.tunnel_enabled") == json::Value(true);
    const auto url = setting_json(b.settings, "public_url");
    if (url.is_string()) t.public_url = url.get<std::string>();
    t.numbers = static_cast<std::uint32_t>(rows_of(b, "numbers").size());

    p.file = loaded.file;
    p.source_os = b.source_os;
    p.migrated_from = loaded.migrated_from;
    p.with_secrets = b.secrets.has_value();
    p.with_calls = b.with_calls;
    p.with_recordings = b.with_recordings;
    p.counts = counts(b, loaded.files);
    // What the check of the file's rows repaired or left out comes first: it is about the file.
    p.checks = repair_notes(loaded.repairs);
    for (auto& c : checks(b)) p.checks.push_back(std::move(c));
    return p;
}

}  // namespace vortell::transfer
