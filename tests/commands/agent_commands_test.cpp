// Agents: creation from templates and blanks, secret tool headers and the webhook header in the
// vault, duplication, deletion, and the undo of secrets when a creation fails.
#include <fstream>

#include "commands/commands_support.h"
#include "db/agents.h"
#include "secrets/accounts.h"

namespace vortell::commands::test {
namespace {

// Runs the agent commands through the fixture's `ok` and `err`, then looks past their replies at
// the vault, the rows and the announced events. The two helpers give the tests an agent that has
// one secret to keep and a direct view of where that secret ended up.
class AgentCommands : public CoreFixture {
protected:
    // Starts from `agent_blank`, so the input has the fields a save expects, and adds one HTTP
    // tool with one secret header. The header name is padded with spaces and in mixed case on
    // purpose: it must come back as "X-Api-Key", while the vault account is looked up as
    // "x-api-key".
    json::Value blank_with_tool(const std::string& header_value) {
        auto input = ok("agent_blank", {{"name", "Desk"}});
        input["tools"] = json::Value::array();
        input["tools"].push_back({{"id", "t1"},
                                  {"kind", "http"},
                                  {"name", "lookup"},
                                  {"description", "Finds an order"},
                                  {"enabled", true},
                                  {"method", "GET"},
                                  {"url", "https://api.example.org/orders"},
                                  {"headers", {{{"name", " X-Api-Key "}, {"value", header_value}, {"secret", true}}}}});
        return input;
    }
    // Reads the vault directly, where a command would show a mask. Two outcomes give an empty
    // optional: no such account, which tests rely on, and a vault that failed to answer, which
    // `EXPECT_TRUE` reports so that it can't pass for a missing secret.
    std::optional<std::string> vault(const std::string& account) {
        auto v = state_->secrets.get(account);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
};

TEST_F(AgentCommands, TemplatesNameAgentsAndCountUp) {
    auto templates = ok("agent_templates");
    ASSERT_EQ(templates.size(), 4u);
    EXPECT_EQ(templates[0]["id"], "receptionist");
    const std::string name = templates[0]["name"];
    auto first = ok("agent_create_from_template", {{"template", "receptionist"}});
    auto second = ok("agent_create_from_template", {{"template", "receptionist"}});
    EXPECT_EQ(first["name"], name);
    // The first agent takes the template's name unchanged; only when that name is in use does a
    // number follow, starting at 2.
    EXPECT_EQ(second["name"], name + " 2");
    EXPECT_EQ(first["status"], "active");
    EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(ok("agent_list").size(), 2u);
    // The events are read before any blank is asked for, so the two counted here belong to the two
    // creations, in their order.
    auto changed = sink_->named("data:changed");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].payload["id"], first["id"]);
    EXPECT_EQ(ok("agent_blank")["name"], "New agent");
    // An empty name that was given is kept, unlike a missing one, which becomes "New agent".
    EXPECT_EQ(ok("agent_blank", {{"name", ""}})["name"], "");
    // One name limit: what the editor is given can be saved, and what saving refuses is refused
    // here with the same words.
    const std::string longest(80, 'n');
    auto blank = ok("agent_blank", {{"name", longest}});
    EXPECT_EQ(blank["name"], longest);
    const AppError refused = err("agent_blank", {{"name", std::string(89, 'n')}});
    EXPECT_EQ(refused.code, ErrorCode::invalid_input);
    blank["name"] = std::string(89, 'n');
    // The whole error is compared, code and message, with the one `agent_blank` gave, so the two
    // commands can't drift apart in their limit or their words.
    EXPECT_EQ(err("agent_create", {{"input", blank}}), refused);
    // And a copy of the longest name is a name that can be saved.
    blank["name"] = longest;
    const auto copy = ok("agent_duplicate", {{"id", ok("agent_create", {{"input", blank}})["id"]}});
    // The suffix " (copy)" takes 7 characters, so the 80 letters are cut to 73 and the copy is
    // again exactly 80 long. Adding the suffix without the cut would give 87, a name that saving
    // refuses.
    EXPECT_EQ(copy["name"], std::string(73, 'n') + " (copy)");
}

// The refusal of a name says which bound it passed, as the name's field does (letters, else
// characters, with the name's count), whichever command is given it; a name of zero-width
// characters alone is no name.
TEST_F(AgentCommands, NameRefusalsNameTheBoundPassed) {
    // U+0301 is a combining accent: it joins the letter before it, so each one adds a character to
    // the name but no letter. That lets a name pass the character bound while it stays under the
    // letter bound.
    auto marks = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "\u0301";
        return out;
    };
    std::string letters60;  // 60 letters, 641 characters
    // 59 letters with 9 marks each make 590 characters, and the last letter with 50 marks adds 51:
    // 641 in all, one past the bound of 640, with only 60 of the 80 letters used.
    for (int i = 0; i < 59; ++i) letters60 += "e" + marks(9);
    letters60 += "a" + marks(50);
    const std::string letters81 = std::string(81, 'n');
    auto input = ok("agent_blank", {{"name", "Desk"}});
    const auto stored = ok("agent_create", {{"input", input}});
    for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
             {letters60, "The agent name can be at most 640 characters long: this one has 641."},
             {letters81, "The agent name can be at most 80 characters long: this one has 81."},
             {" \u200B\u2060\uFEFF ", "The agent needs a name."},
         }) {
        input["name"] = name;
        const AppError created = err("agent_create", {{"input", input}});
        EXPECT_EQ(created.code, ErrorCode::invalid_input);
        EXPECT_EQ(created.message, message);
        EXPECT_EQ(err("agent_update", {{"id", stored["id"]}, {"input", input}}).message, message);
        // The message for a missing name is left out here, since `agent_blank` accepts an empty
        // name and leaves that refusal to the save.
        if (message.starts_with("The agent name")) {
            EXPECT_EQ(err("agent_blank", {{"name", name}}).message, message);
        }
    }
    // After every refused create and update there is still one agent, under its first name: a
    // refusal changes no row.
    EXPECT_EQ(ok("agent_get", {{"id", stored["id"]}})["name"], "Desk");
    EXPECT_EQ(ok("agent_list").size(), 1u);
}

TEST_F(AgentCommands, SecretHeaderGoesToTheVaultAndOnlyItsMaskToTheRow) {
    auto agent = ok("agent_create", {{"input", blank_with_tool("supersecretvalue123")}});
    const std::string id = agent["id"];
    // This is a reference into `agent`, so `agent` has to stay alive and unchanged while it is
    // used; the edits below are made on a copy.
    const auto& header = agent["tools"][0]["headers"][0];
    EXPECT_EQ(header["name"], "X-Api-Key");
    // The mask is four bullets and the last four characters of the secret: "supersecretvalue123"
    // becomes "••••e123".
    EXPECT_EQ(header["value"], "\u2022\u2022\u2022\u2022e123");
    EXPECT_EQ(vault(secrets::tool_header_account(id, "t1", "x-api-key")), "supersecretvalue123");
    // The stored row has no trace of the secret.
    auto row = state_->db->with([&](db::Conn& c) { return c.query_i64("SELECT count(*) FROM agents WHERE tools LIKE '%supersecret%'"); });
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, 0);

    // Sent back masked under a new name: the secret moves to the new account.
    auto input = json::Value(agent);
    // The value sent is still the mask, so the secret can't come from the input. It has to be
    // carried over from the account of the old header name, and that account must then be emptied,
    // or a secret no header refers to would remain.
    input["tools"][0]["headers"][0]["name"] = "Authorization";
    auto updated = ok("agent_update", {{"id", id}, {"input", input}});
    EXPECT_EQ(updated["tools"][0]["headers"][0]["value"], "\u2022\u2022\u2022\u2022e123");
    EXPECT_EQ(vault(secrets::tool_header_account(id, "t1", "authorization")), "supersecretvalue123");
    EXPECT_FALSE(vault(secrets::tool_header_account(id, "t1", "x-api-key")));

    // Cleared: the secret leaves the vault.
    input = updated;
    // A value of spaces alone counts as cleared. A mask means "keep what is stored", so an empty
    // field is how the editor removes a secret.
    input["tools"][0]["headers"][0]["value"] = " ";
    ok("agent_update", {{"id", id}, {"input", input}});
    EXPECT_FALSE(vault(secrets::tool_header_account(id, "t1", "authorization")));
}

// A mask stands for a secret stored earlier, and a new agent has none. The value must end up
// empty: keeping the bullets would show a secret that does not exist, or store the mask itself as
// one.
TEST_F(AgentCommands, NewAgentWithAMaskKeepsNothing) {
    auto agent = ok("agent_create", {{"input", blank_with_tool("\u2022\u2022\u2022\u2022e123")}});
    EXPECT_EQ(agent["tools"][0]["headers"][0]["value"], "");
    auto all = state_->secrets.all();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
}

TEST_F(AgentCommands, AFailedInsertTakesItsSecretsBack) {
    // The trigger makes SQLite abort the insert itself. The input is valid, so the command gets
    // past its own checks and fails at the row, which the `db` error code confirms.
    ASSERT_TRUE(state_->db->with([](db::Conn& c) {
        return c.exec("CREATE TRIGGER refuse BEFORE INSERT ON agents BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    auto e = err("agent_create", {{"input", blank_with_tool("supersecretvalue123")}});
    EXPECT_EQ(e.code, ErrorCode::db);
    auto all = state_->secrets.all();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty()) << "secrets of the failed insert stayed";
}

// A copy must stand on its own: its secrets are stored again under its own agent and tool ids, and
// it starts paused although the source is active.
TEST_F(AgentCommands, DuplicateCopiesSecretsPausedWithNewToolIds) {
    auto agent = ok("agent_create", {{"input", blank_with_tool("supersecretvalue123")}});
    const std::string id = agent["id"];
    EXPECT_EQ(ok("agent_webhook_auth_set", {{"agent_id", id}, {"value", "Bearer hook-token-0001"}}), "\u2022\u2022\u2022\u20220001");
    auto copy = ok("agent_duplicate", {{"id", id}});
    const std::string copy_id = copy["id"];
    EXPECT_NE(copy_id, id);
    EXPECT_EQ(copy["status"], "paused");
    const std::string tool_id = copy["tools"][0]["id"];
    EXPECT_NE(tool_id, "t1");
    EXPECT_EQ(vault(secrets::tool_header_account(copy_id, tool_id, "x-api-key")), "supersecretvalue123");
    EXPECT_EQ(vault(secrets::agent_webhook_auth_account(copy_id)), "Bearer hook-token-0001");
    // The reference must name the copy's own account. If it still named the source's, deleting the
    // source would leave the copy pointing at a secret that is gone.
    EXPECT_EQ(copy["webhooks"]["auth_header_ref"], secrets::agent_webhook_auth_account(copy_id));
    EXPECT_EQ(err("agent_duplicate", {{"id", "nope"}}).code, ErrorCode::not_found);

    // A copy that cannot be stored leaves no secret under its id.
    ASSERT_TRUE(state_->db->with([](db::Conn& c) {
        return c.exec("CREATE TRIGGER refuse BEFORE INSERT ON agents BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    err("agent_duplicate", {{"id", id}});
    auto all = state_->secrets.all();
    ASSERT_TRUE(all);
    // Anything written for the refused copy and not taken back would raise this count above four.
    EXPECT_EQ(all->size(), 4u);  // the source's two and the first copy's two
}

TEST_F(AgentCommands, WebhookHeaderLivesInTheVaultAndTheRowNamesIt) {
    auto agent = ok("agent_create_from_template", {{"template", "orders"}});
    const std::string id = agent["id"];
    // A known agent without a header answers null, which is no error; an unknown agent, checked
    // below, is `not_found`.
    EXPECT_TRUE(ok("agent_webhook_auth_get", {{"agent_id", id}}).is_null());
    EXPECT_EQ(err("agent_webhook_auth_set", {{"agent_id", id}, {"value", "  "}}).message, "The secret value is empty.");
    // A mask sent back as a new value is refused, since storing it would replace the real header
    // with bullets.
    EXPECT_EQ(err("agent_webhook_auth_set", {{"agent_id", id}, {"value", "\u2022\u2022\u2022\u2022abcd"}}).code,
              ErrorCode::invalid_input);
    EXPECT_EQ(err("agent_webhook_auth_get", {{"agent_id", "nope"}}).code, ErrorCode::not_found);

    // The spaces around the value are dropped before it is stored, and the command answers with
    // the mask alone, never with the value.
    const auto masked = ok("agent_webhook_auth_set", {{"agent_id", id}, {"value", "  Bearer abcdefgh12345678 "}});
    EXPECT_EQ(masked, "\u2022\u2022\u2022\u20225678");
    EXPECT_EQ(ok("agent_webhook_auth_get", {{"agent_id", id}}), masked);
    EXPECT_EQ(vault(secrets::agent_webhook_auth_account(id)), "Bearer abcdefgh12345678");
    auto stored = ok("agent_get", {{"id", id}});
    EXPECT_EQ(stored["webhooks"]["auth_header_ref"], "agent:" + id + ":webhook_auth");
    // Only the webhooks changed: every other field is as it was.
    auto before = json::Value(agent);
    auto after = json::Value(stored);
    // `updated_at` is taken out with the webhooks because a save may move it; what is left must be
    // equal field by field.
    for (auto* v : {&before, &after}) {
        v->erase("webhooks");
        v->erase("updated_at");
    }
    EXPECT_EQ(before, after);

    // agent_update cannot change the reference.
    auto input = stored;
    // An input whose reference is null is accepted, but the stored reference stays: only the
    // webhook header commands set or clear it, so an editor holding an older draft can't cut an
    // agent off from its secret.
    input["webhooks"]["auth_header_ref"] = nullptr;
    EXPECT_EQ(ok("agent_update", {{"id", id}, {"input", input}})["webhooks"]["auth_header_ref"],
              "agent:" + id + ":webhook_auth");

    EXPECT_TRUE(ok("agent_webhook_auth_delete", {{"agent_id", id}}).is_null());
    EXPECT_TRUE(ok("agent_get", {{"id", id}})["webhooks"]["auth_header_ref"].is_null());
    EXPECT_FALSE(vault(secrets::agent_webhook_auth_account(id)));
    // Deleting a header that is already gone succeeds, so the command can be repeated.
    EXPECT_TRUE(ok("agent_webhook_auth_delete", {{"agent_id", id}}).is_null());
}

// An agent whose webhook could never carry the header refuses it before the vault is touched:
// nothing is stored, and what was stored before stays.
TEST_F(AgentCommands, WebhookHeaderIsCheckedBeforeItIsStored) {
    auto agent = ok("agent_create_from_template", {{"template", "orders"}});
    const std::string id = agent["id"];
    const auto account = secrets::agent_webhook_auth_account(id);
    // Reads the agent afresh before each change, so the update sends back its current fields and
    // only the webhook address differs.
    auto set_url = [&](const char* url) {
        auto input = ok("agent_get", {{"id", id}});
        input["webhooks"]["post_call_url"] = url;
        ok("agent_update", {{"id", id}, {"input", input}});
    };

    // A plain http address is the case that can't carry the header; the same host over https is
    // accepted further down.
    set_url("http://hooks.example.com/after-call");
    EXPECT_EQ(err("agent_webhook_auth_set", {{"agent_id", id}, {"value", "Bearer first-value"}}).code,
              ErrorCode::invalid_input);
    EXPECT_TRUE(ok("agent_webhook_auth_get", {{"agent_id", id}}).is_null());
    EXPECT_FALSE(vault(account));
    EXPECT_TRUE(ok("agent_get", {{"id", id}})["webhooks"]["auth_header_ref"].is_null());

    // A stored value survives a refused replacement unchanged.
    set_url("https://hooks.example.com/after-call");
    ok("agent_webhook_auth_set", {{"agent_id", id}, {"value", "Bearer first-value"}});
    // The row is changed with SQL so that the address turns to plain http behind the commands'
    // back, with the stored header left as it is. `json_set` replaces that one member and keeps
    // the rest of the webhooks.
    state_->db->with([&](db::Conn& c) -> Result<void> {
        return c.exec("UPDATE agents SET webhooks = json_set(webhooks, '$.post_call_url', "
                      "'http://hooks.example.com/x') WHERE id = '" + id + "'");
    }).value();
    EXPECT_EQ(err("agent_webhook_auth_set", {{"agent_id", id}, {"value", "Bearer second-value"}}).code,
              ErrorCode::invalid_input);
    // If the address were checked only after the vault was written, the second value would be
    // here, or nothing at all after an undo.
    EXPECT_EQ(vault(account), "Bearer first-value");
}

TEST_F(AgentCommands, DeleteRemovesSecretsAndAnnouncesAgentsThenNumbers) {
    auto agent = ok("agent_create", {{"input", blank_with_tool("supersecretvalue123")}});
    const std::string id = agent["id"];
    ok("agent_webhook_auth_set", {{"agent_id", id}, {"value", "token-abc"}});
    // Drops the events of the creation and of the header, so that those counted below come from
    // the deletion alone.
    sink_->clear();
    EXPECT_TRUE(ok("agent_delete", {{"id", id}}).is_null());
    auto all = state_->secrets.all();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    auto changed = sink_->named("data:changed");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].payload["entity"], "agents");
    // The second event carries a null id: it tells listeners to read the numbers again and names
    // no single one.
    EXPECT_EQ(changed[1].payload.dump(), R"({"entity":"numbers","id":null})");
    // Unlike removing a webhook header, deleting an agent a second time is an error.
    EXPECT_EQ(err("agent_delete", {{"id", id}}).code, ErrorCode::not_found);
}

TEST_F(AgentCommands, StatusAndLanguageChecks) {
    auto agent = ok("agent_create_from_template", {{"template", "support"}});
    EXPECT_EQ(ok("agent_set_status", {{"id", agent["id"]}, {"status", "paused"}})["status"], "paused");
    // A definition without profiles has nothing to report.
    agent["languages"] = json::Value::array();
    EXPECT_EQ(ok("agent_language_status", {{"agent", agent}}), json::Value::array());
}

// The agent editor's language checks over what is installed in the data folder's models folder
// and what the vault holds.
TEST_F(AgentCommands, LanguageProfilesAndTheirStatus) {
    // Makes a model look installed by writing only its folder and the `.ready.json` marker; there
    // is no model data behind it. `language` goes into the JSON as it is, so the caller passes
    // either a quoted string or the word null.
    auto install = [&](const std::string& id, const std::string& engine, const std::string& language) {
        const auto dir = state_->paths.models_dir / id;
        std::filesystem::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the marker is complete on
        // disk before a command looks for it.
        std::ofstream(dir / ".ready.json") << R"({"id":")" << id << R"(","kind":"tts","engine":")" << engine
                                           << R"(","name":"N","size_bytes":1,"imported":false,"language":)"
                                           << language << "}";
    };
    install("piper-it_IT-paola-medium", "piper", R"("it-IT")");
    install("whisper-base", "whisper", "null");

    auto agent = ok("agent_blank", {{"name", "Desk"}});
    agent["stt"] = {{"kind", "cloud"}, {"provider", "deepgram"}, {"model", "nova-2-phonecall"}};
    agent["fallbacks"] = {{"stt", {{"kind", "local"}, {"provider", "local_whisper"}, {"model", "whisper-base"}}}};
    agent["tts"] = {{"kind", "cloud"}, {"provider", "elevenlabs"}, {"model", "eleven_multilingual_v2"}, {"voice", "v1"}};

    // The English-only recogniser does not hear Italian; its fallback does.
    auto italian = ok("agent_language_profile", {{"agent", agent}, {"language", "it-IT"}});
    EXPECT_EQ(italian["language"], "it-IT");
    // The agent's own recogniser is nova-2-phonecall, so this shows the profile falling back to
    // the local model, while the voice, which is not tied to one language, is kept.
    EXPECT_EQ(italian["stt"]["provider"], "local_whisper");
    EXPECT_EQ(italian["stt"]["model"], "whisper-base");
    EXPECT_EQ(italian["tts"]["provider"], "elevenlabs");
    EXPECT_EQ(italian["first_message"], "Buongiorno! Come posso aiutarla?");
    EXPECT_EQ(italian["prompt"], "");

    const json::Value piper = {{"kind", "local"}, {"provider", "local_piper"}, {"model", "piper-it_IT-paola-medium"}};
    const json::Value whisper = {{"kind", "local"}, {"provider", "local_whisper"}, {"model", "whisper-base"}};
    auto profile = [](const char* language, json::Value tts, json::Value stt) {
        return json::Value{{"language", language}, {"tts", std::move(tts)}, {"stt", std::move(stt)}};
    };
    // Two profiles share a language on purpose. The status has one entry for each profile, in the
    // order given, so callers can match them by position and not by language.
    agent["languages"] = json::Value::array({
        profile("it-IT", agent["tts"], whisper),  // no ElevenLabs key: that, not the language
        profile("it-IT", piper, whisper),         // installed and speaking Italian
        profile("es-ES", piper, whisper),         // an Italian voice for Spanish
    });
    auto status = ok("agent_language_status", {{"agent", agent}});
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0]["language"], "it-IT");
    // The missing key is reported although the voice could speak Italian: without a key the voice
    // can't be used at all.
    EXPECT_EQ(status[0]["voice_problem"], "ElevenLabs has no saved API key.");
    EXPECT_TRUE(status[0]["stt_problem"].is_null());
    EXPECT_EQ(status[1].dump(), R"({"language":"it-IT","stt_problem":null,"voice_problem":null})");
    EXPECT_EQ(status[2]["language"], "es-ES");
    EXPECT_EQ(status[2]["voice_problem"], "The chosen voice doesn't speak Spanish.");
    EXPECT_TRUE(status[2]["stt_problem"].is_null());
}

// An agent saved with the automatic language becomes Romanian and receives a profile for every
// other core language its voice can speak.
TEST_F(AgentCommands, AutomaticLanguageGetsLegacyProfilesOnSave) {
    auto input = ok("agent_blank", {{"name", "Desk"}});
    input["language"] = "auto";
    input["languages"] = json::Value::array();
    input["tts"] = {{"kind", "cloud"}, {"provider", "openai"}, {"model", "gpt-4o-mini-tts"}, {"voice", "alloy"}};
    auto agent = ok("agent_create", {{"input", input}});
    EXPECT_EQ(agent["language"], "ro-RO");
    // The agent itself takes Romanian, so the profiles cover the three others: English, Italian
    // and Spanish, in that order.
    ASSERT_EQ(agent["languages"].size(), 3u);
    EXPECT_EQ(agent["languages"][0]["language"], "en-US");
    EXPECT_EQ(agent["languages"][1]["language"], "it-IT");
    EXPECT_EQ(agent["languages"][2]["language"], "es-ES");
    EXPECT_EQ(agent["languages"][0]["tts"], agent["tts"]);
    EXPECT_EQ(agent["languages"][2]["first_message"], "¡Buenos días! ¿En qué puedo ayudarle?");
}

// The editor's preview renders the unsaved draft in the configured zone, with its problems.
TEST_F(AgentCommands, PreviewTextsRendersTheDraft) {
    ok("settings_update", {{"patch", {{"timezone", "Europe/Bucharest"}}}});
    auto draft = ok("agent_blank", {{"name", "Ana"}});
    draft["language"] = "en-US";
    // Saturday 11:05 lies between 09:00 and 17:00, so the text after the interval mark is kept and
    // the one after `altfel` is dropped, which gives "Open".
    draft["prompt"] = "I am {{nume_agent}}. {{#interval 09:00-17:00 sa}}Open{{#altfel}}Closed{{/interval}}.";
    // The unknown variable is placed last to show that the two before it are still filled in and
    // that it stays in the text as typed.
    draft["first_message"] = "{{salut}} {{numar_apelant}} {{oops}}";
    draft["advanced"]["goodbye_message"] = "Bye";
    // "18" is no HH:MM time. The preview must still find a greeting and report the threshold as an
    // issue, not fail.
    draft["advanced"]["greeting_day_until"] = "18";
    // 2026-11-21 09:05 UTC is 11:05 on a Saturday in Bucharest.
    auto p = ok("agent_preview_texts", {{"agent", draft}, {"at_ms", 1795251900000LL}, {"caller_number", "+40 7xx"}});
    EXPECT_EQ(p["prompt"], "I am Ana. Open.");
    EXPECT_EQ(p["first_message"], "Good afternoon +40 7xx {{oops}}");
    EXPECT_EQ(p["goodbye_message"], "Bye");
    EXPECT_EQ(p["time_line"],
              "Local date and time: Saturday, November 21, 2026, 11:05 (Europe/Bucharest); time of day: day — the "
              "fitting greeting is \"Good afternoon\".\n");
    // The position counts in the draft, not in the rendered text: `{{salut}}` takes 9 characters,
    // `{{numar_apelant}}` 17, and with a space after each the unknown variable starts at 28.
    EXPECT_EQ(p["issues"].dump(),
              R"([{"field":"first_message","message":"Unknown variable: {{oops}}. It stays as text.","pos":28},)"
              R"({"field":"greeting","message":"The daytime greeting threshold (“18”) isn't a valid time (HH:MM).","pos":0}])");
    // Without a moment and a caller: now, and the unknown word.
    auto now = ok("agent_preview_texts", {{"agent", draft}, {"at_ms", nullptr}, {"caller_number", nullptr}});
    // Only the end is compared, because the greeting in front depends on the hour at which the
    // test runs.
    EXPECT_TRUE(now["first_message"].get<std::string>().ends_with(" unknown {{oops}}"));
    // A missing argument is a rejection, a plain text apart from the errors that `err` reads with
    // a code.
    EXPECT_EQ(call("agent_preview_texts", {{"at_ms", 1}}).rejection,
              "invalid arguments for command agent_preview_texts: missing required key `agent`");
}

// The recognition vocabulary is cleaned when the agent is saved, and refused when it breaks a limit.
TEST_F(AgentCommands, VocabularyIsCheckedOnSave) {
    // Each entry is sent as an array of a text and an optional importance. The spaces of the first
    // are trimmed and collapsed to "Cluj Napoca"; the second is the same phrase in other letter
    // case, so it is dropped along with its 3.0. An importance of 1.0 is stored as null, like one
    // that was not given.
    auto input = ok("agent_blank", {{"name", "Desk"}});
    input["advanced"]["stt_tuning"]["vocabulary"] =
        json::Value::array({json::Value::array({"  Cluj   Napoca "}), json::Value::array({"cluj napoca", 3.0}),
                            json::Value::array({"Brașov", 1.0})});
    auto agent = ok("agent_create", {{"input", input}});
    const auto& vocabulary = agent["advanced"]["stt_tuning"]["vocabulary"];
    ASSERT_EQ(vocabulary.size(), 2u);
    EXPECT_EQ(vocabulary[0]["text"], "Cluj Napoca");
    EXPECT_TRUE(vocabulary[0]["boost"].is_null());
    EXPECT_EQ(vocabulary[1]["text"], "Brașov");
    EXPECT_TRUE(vocabulary[1]["boost"].is_null());

    // 11 lies just past the upper bound of 10; the refusal quotes the phrase, so the user can find
    // the entry in a long list.
    input["advanced"]["stt_tuning"]["vocabulary"] = json::Value::array({json::Value::array({"x", 11.0})});
    const auto e = err("agent_create", {{"input", input}});
    EXPECT_EQ(e.code, ErrorCode::invalid_input);
    EXPECT_EQ(e.message, "The importance of “x” must be between 0.1 and 10.");
}

}  // namespace
}  // namespace vortell::commands::test
