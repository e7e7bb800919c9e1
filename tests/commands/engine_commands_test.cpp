// The call engine's commands through the dispatcher: the refusals of each, a whole chat test with
// a local OpenAI-compatible model replayed by a fake server (reply, hang-up, finished row, summary,
// post-call webhook), the webhook test against a scripted receiver, and what the calls of failing
// models and of tools and masks store, read in the language of each read.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/engine_host.h"
#include "commands/commands_support.h"
#include "commands/engine.h"
#include "core/utf8.h"
#include "db/calls.h"
#include "providers/fake_server.h"
#include "secrets/accounts.h"
#include "server/local_server.h"
#include "wait.h"

namespace vortell::commands::test {
namespace {

using vortell::test::eventually;

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

std::string sse_text(const std::string& text) {
    json::Value chunk = {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
    json::Value done = {{"choices", {{{"index", 0}, {"delta", json::Value::object()}, {"finish_reason", "stop"}}}}};
    return "data: " + chunk.dump() + "\n\ndata: " + done.dump() + "\n\ndata: [DONE]\n\n";
}

class EngineCommands : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        app::make_engine(state_, *rt_, nullptr);
        connect_engine_to_server(*state_);
    }

    // A stored agent whose model is the local OpenAI-compatible server at `base`.
    // The definition of an agent on that server (the server becomes the local model's address).
    json::Value local_agent(const std::string& base) {
        ok("settings_update", {{"patch", {{"local_llm_endpoint", base + "/v1"}}}});
        auto input = ok("agent_blank", {{"name", "Ana"}});
        input["llm"] = {{"kind", "local"}, {"provider", "local_openai"}, {"model", "mic"}};
        return input;
    }
    std::string make_agent(const std::string& base, std::optional<std::string> post_call = std::nullopt,
                           std::optional<std::string> pre_call = std::nullopt) {
        auto input = local_agent(base);
        input["webhooks"]["post_call_url"] = post_call ? json::Value(*post_call) : json::Value(nullptr);
        input["webhooks"]["pre_call_url"] = pre_call ? json::Value(*pre_call) : json::Value(nullptr);
        return ok("agent_create", {{"input", input}})["id"].get<std::string>();
    }

    // Waits (at most 15 s) until `done` holds.
};

TEST_F(EngineCommands, RefusalsAndQuietAnswers) {
    EXPECT_EQ(ok("active_calls"), json::Value::array());
    auto e = err("call_hangup", {{"call_id", "NOPE0000"}});
    EXPECT_EQ(e.code, ErrorCode::not_found);
    EXPECT_EQ(e.message, "The active call doesn't exist.");
    EXPECT_TRUE(ok("test_stop", {{"session_id", "nope"}}).is_null());

    e = err("test_chat_send", {{"session_id", "nope"}, {"text", " \n "}});
    EXPECT_EQ(e.code, ErrorCode::invalid_input);
    EXPECT_EQ(e.message, "Write a message.");
    e = err("test_chat_send", {{"session_id", "nope"}, {"text", "Hi"}});
    EXPECT_EQ(e.message, "The test doesn't exist.");

    e = err("test_chat_start", {{"request", json::Value::object()}});
    EXPECT_EQ(e.code, ErrorCode::invalid_input);
    EXPECT_EQ(e.message, "Choose the agent to test.");
    EXPECT_EQ(err("test_chat_start", {{"request", {{"agent_id", "missing"}}}}).code, ErrorCode::not_found);
    auto nameless = ok("agent_blank", {{"name", "Ana"}});
    nameless["name"] = " ";
    EXPECT_EQ(err("test_chat_start", {{"request", {{"draft", nameless}}}}).code, ErrorCode::invalid_input);

    // The local server has not started in this fixture: its own explanation is the answer, and
    // the voice test fails before it looks at the agent.
    e = err("call_monitor_listen", {{"call_id", "X"}});
    EXPECT_EQ(e.code, ErrorCode::internal);
    EXPECT_EQ(e.message, "The local server is still starting.");
    e = err("test_voice_start", {{"request", {{"agent_id", "missing"}}}});
    EXPECT_EQ(e.code, ErrorCode::internal);
    EXPECT_EQ(e.message, "The local server is still starting.");
    EXPECT_EQ(err("webhook_test", {{"agent_id", "missing"}, {"kind", "post_call"}}).code, ErrorCode::not_found);
    EXPECT_EQ(call("webhook_test", {{"agent_id", "missing"}, {"kind", "later"}}).kind, bridge::CommandReply::Kind::rejected);
}

TEST_F(EngineCommands, AChatTestRunsEndToEnd) {
    FakeServer model([](const RecordedRequest& r) {
        const bool summary = r.body.find("rezumat") != std::string::npos;
        if (summary) return Reply::sse({sse_text(R"({"rezumat": "Ion a cerut o programare.", "verdict": "reusit", "date": []})")});
        return Reply::sse({sse_text("Sigur, vă ajut cu o programare.")});
    });
    FakeServer receiver([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    const std::string agent_id = make_agent(model.base_url(), receiver.base_url() + "/hook");
    ASSERT_TRUE(state_->secrets.set(secrets::agent_webhook_auth_account(agent_id), "X-Hook: abc"));

    const auto started = ok("test_chat_start", {{"request", {{"agent_id", agent_id}, {"caller_number", " 0040 (722) 123-456 "}}}});
    const std::string session_id = started["session_id"].get<std::string>();
    const std::string call_id = started["call_id"].get<std::string>();
    auto active = ok("active_calls");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["call"]["from_number"], "+40722123456");
    EXPECT_EQ(err("call_monitor_listen", {{"call_id", call_id}}).code, ErrorCode::internal);

    ASSERT_TRUE(ok("test_chat_send", {{"session_id", session_id}, {"text", "  Aș vrea o programare.  "}}).is_null());
    ASSERT_TRUE(eventually([&] {
        for (const auto& t : sink_->named("call:turn")) {
            if (t.payload["turn"]["role"] == "agent" && t.payload["turn"]["text"] == "Sigur, vă ajut cu o programare.") return true;
        }
        return false;
    }));
    ASSERT_TRUE(ok("call_hangup", {{"call_id", call_id}}).is_null());
    ASSERT_TRUE(eventually([&] { return receiver.request_count() == 1; }));
    ASSERT_TRUE(eventually([&] {
        auto row = state_->db->with([&](db::Conn& c) { return db::calls::get(c, call_id); });
        return row && row->webhook_status.has_value();
    }));

    const auto row = state_->db->with([&](db::Conn& c) { return db::calls::get(c, call_id); });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, models::CallStatus::hangup);
    EXPECT_EQ(row->end_reason->kind, models::EndReasonKind::operator_hangup);
    EXPECT_EQ(row->summary, "Ion a cerut o programare.");
    EXPECT_EQ(row->outcome, models::CallOutcome::achieved);
    EXPECT_TRUE(row->webhook_status->ok);
    const auto turns = state_->db->with([&](db::Conn& c) { return db::calls::turns(c, call_id); });
    ASSERT_TRUE(turns);
    ASSERT_GE(turns->size(), 2u);

    const auto hook = receiver.requests()[0];
    EXPECT_EQ(hook.headers.at("x-hook"), "abc");
    const auto payload = json::parse(hook.body);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["event"], "call.ended");
    EXPECT_EQ((*payload)["test"], true);
    EXPECT_EQ((*payload)["call_id"], call_id);
    EXPECT_EQ((*payload)["summary"], "Ion a cerut o programare.");
    bool heard = false;
    for (const auto& t : (*payload)["transcript"]) heard = heard || (t["role"] == "caller" && t["text"] == "Aș vrea o programare.");
    EXPECT_TRUE(heard) << hook.body;

    EXPECT_EQ(sink_->named("call:started").size(), 1u);
    EXPECT_EQ(sink_->named("call:ended").size(), 1u);
    EXPECT_EQ(ok("active_calls"), json::Value::array());
    EXPECT_EQ(err("test_chat_send", {{"session_id", session_id}, {"text", "Mai e cineva?"}}).code, ErrorCode::not_found);
    EXPECT_TRUE(ok("test_stop", {{"session_id", session_id}}).is_null());
}

// Events carry caller speech and carrier headers: bytes that are not UTF-8 are replaced, never
// thrown at the session that emits them. And with no knowledge base installed, no call offers a
// document search.
TEST_F(EngineCommands, TheHostReplacesTextThatIsNotUtf8AndNoSearchIsInstalled) {
    EXPECT_EQ(state_->engine->knowledge(), nullptr);
    EXPECT_NO_THROW(state_->engine->host->emit("call:partial", {{"call_id", "C1"}, {"text", std::string("da\xff!")}}));
    EXPECT_NO_THROW(state_->engine->host->emit_lossy("call:partial", {{"call_id", "C2"}, {"text", std::string("\xc3")}}));
    ASSERT_TRUE(eventually([&] { return sink_->named("call:partial").size() == 2; }));
    std::vector<std::string> texts;
    for (const auto& e : sink_->named("call:partial")) texts.push_back(e.payload["text"].get<std::string>());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"da\uFFFD!", "\uFFFD"}));
}

TEST_F(EngineCommands, TestStopEndsATestWithItsReason) {
    FakeServer model([](const RecordedRequest&) { return Reply::sse({sse_text("Bună!")}); });
    const auto started = ok("test_chat_start", {{"request", {{"agent_id", "gone"}, {"draft", local_agent(model.base_url())}}}});
    ASSERT_TRUE(ok("test_stop", {{"session_id", started["session_id"]}}).is_null());
    ASSERT_TRUE(eventually([&] { return sink_->named("call:ended").size() == 1; }));
    EXPECT_EQ(sink_->named("call:ended")[0].payload["end_reason"]["kind"], "test_stopped");
}

TEST_F(EngineCommands, WebhookTestReportsWhatTheReceiverDid) {
    FakeServer receiver([](const RecordedRequest& r) {
        if (r.target.starts_with("/empty")) return Reply::json(204, "");
        if (r.target.starts_with("/fail")) return Reply::json(500, "  \u0103" + std::string(600, 'x') + "  ");
        return Reply::json(200, " {\"client\":\"Ion\"} ");
    });
    const std::string base = receiver.base_url();
    const std::string none = make_agent(base);
    auto r = ok("webhook_test", {{"agent_id", none}, {"kind", "pre_call"}});
    EXPECT_EQ(r.dump(), R"({"detail":"You haven't set the “before the call” webhook URL.","latency_ms":0,"ok":false,"status_code":null})");
    r = ok("webhook_test", {{"agent_id", none}, {"kind", "post_call"}});
    EXPECT_EQ(r["detail"], "You haven't set the “at the end” webhook URL.");
    // The receiver is also the agents' local model server, which a new agent's defaults probe
    // ("/api/version", "/v1/models"); no webhook reached it.
    std::size_t webhooks = 0;
    for (const auto& q : receiver.requests()) {
        if (!q.target.starts_with("/api/") && !q.target.starts_with("/v1/")) ++webhooks;
    }
    EXPECT_EQ(webhooks, 0u);

    const std::string id = make_agent(base, base + "/fail", base + "/pre?n={numar}&m={numar}");
    ASSERT_TRUE(state_->secrets.set(secrets::agent_webhook_auth_account(id), "Bearer t-1"));
    r = ok("webhook_test", {{"agent_id", id}, {"kind", "pre_call"}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["status_code"], 200);
    EXPECT_EQ(r["detail"], R"({"client":"Ion"})");
    auto sent = receiver.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/pre?n=%2B40700000000&m=%2B40700000000");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer t-1");

    r = ok("webhook_test", {{"agent_id", id}, {"kind", "post_call"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["status_code"], 500);
    EXPECT_EQ(r["detail"], "\u0103" + std::string(499, 'x')) << "500 characters, not bytes";
    sent = receiver.requests().back();
    const auto payload = json::parse(sent.body);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["call_id"], "TEST0000");
    EXPECT_EQ((*payload)["test"], true);
    EXPECT_EQ((*payload)["agent_id"], id);

    const std::string empty = make_agent(base, base + "/empty");
    r = ok("webhook_test", {{"agent_id", empty}, {"kind", "post_call"}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["detail"], "HTTP 204 response with no content.");

    const std::string down = make_agent(base, "http://127.0.0.1:9/hook", "http://[zz/pre");
    r = ok("webhook_test", {{"agent_id", down}, {"kind", "post_call"}});
    EXPECT_EQ(r["detail"], "Can't connect to the address. Check the URL and that the server is running.");
    EXPECT_TRUE(r["status_code"].is_null());
    r = ok("webhook_test", {{"agent_id", down}, {"kind", "pre_call"}});
    EXPECT_TRUE(r["detail"].get<std::string>().starts_with("The request failed: ")) << r.dump();
}

// Every text a call and its after-call run store in the system's own words is read in the
// interface language of each read. Each row is a chat test whose model (the local model server,
// replayed by a fake) fails or answers its own way: written while the window is in Romanian, read
// after `settings_update` switched it to English, then back in Romanian, in every view the window
// and the export read: the call list, the call page (its error, why it ended, the after-call
// card), the after-call list and the run's journal, and the CSV file.
TEST_F(EngineCommands, EveryStoredErrorIsReadInTheLanguageOfNow) {
    enum class Model { overloaded, error_event, no_tools, cut_off, down, no_answer, other_tool, fine };
    std::atomic<Model> mode{Model::fine};
    FakeServer model([&](const RecordedRequest& r) {
        if (!r.target.ends_with("/chat/completions")) return Reply::json(200, R"({"data": [{"id": "mic"}]})");
        const bool after_call = r.body.find("Notează cererea.") != std::string::npos;
        const bool summary = r.body.find("rezumat") != std::string::npos;
        switch (mode.load()) {
            case Model::overloaded: return Reply::json(500, R"({"error": {"message": "overloaded"}})");
            case Model::error_event: return Reply::sse({"data: {\"error\": {}}\n\n"});
            case Model::no_tools: return Reply::json(400, R"({"error": {"message": "mic does not support tools"}})");
            case Model::cut_off: {
                Reply cut = Reply::sse({"data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"Sig\"}}]}\n\n"});
                cut.cut = true;
                return cut;
            }
            case Model::no_answer:
                if (after_call) return Reply::sse({sse_text("")});
                break;
            case Model::other_tool:
                if (after_call && r.body.find("\"tool_call_id\"") == std::string::npos) {
                    json::Value call = {{"index", 0}, {"id", "c1"}, {"type", "function"},
                                        {"function", {{"name", "trimite_email"}, {"arguments", "{}"}}}};
                    json::Value chunk = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}, {"finish_reason", "tool_calls"}}}}};
                    return Reply::sse({"data: " + chunk.dump() + "\n\ndata: [DONE]\n\n"});
                }
                if (after_call) return Reply::sse({sse_text("Gata.")});
                break;
            case Model::down:
            case Model::fine: break;
        }
        if (summary) return Reply::sse({sse_text(R"({"rezumat": "Ion a cerut o programare.", "verdict": "reusit", "date": []})")});
        return Reply::sse({sse_text("Sigur, vă ajut.")});
    });
    // The fixture's window is in English while the stored settings say Romanian: through English,
    // so that the switch to Romanian happens.
    ok("settings_update", {{"patch", {{"language", "en"}}}});
    ok("settings_update", {{"patch", {{"language", "ro"}}}});
    ASSERT_EQ(i18n::current_language(), i18n::UiLanguage::ro);
    auto input = local_agent(model.base_url());
    input["after_call"] = {{"enabled", true}, {"instructions", "Notează cererea."}, {"run_on_tests", true}};
    const std::string agent_id = ok("agent_create", {{"input", input}})["id"].get<std::string>();
    // A port nothing listens on: the local model server is not running.
    const std::string down = [] {
        FakeServer gone([](const RecordedRequest&) { return Reply::json(200, "{}"); });
        return gone.base_url();
    }() + "/v1";

    using Said = std::optional<std::pair<std::string, std::string>>;  // English, Romanian
    struct Case {
        const char* what;
        Model model;
        bool caller_speaks;
        Said call_error;  // the call's error, in the list and on its page, and why it ended
        Said run_error;   // the after-call run's error (or why it did not run)
        Said run_answer;
        Said step;  // the result of the run's first tool step
    };
    const Said overloaded{{"Local LLM is having a temporary problem (500). Try again a bit later. Details: overloaded",
                           "LLM local are o problemă temporară (500). Reîncearcă puțin mai târziu. Detaliu: overloaded"}};
    const Said error_event{{"The model returned an error: unknown error", "Modelul a întors o eroare: eroare necunoscută"}};
    const Said not_responding{
        {"The local LLM server at " + down + " isn't responding. Start Ollama or LM Studio, or change the address in Local models.",
         "Serverul LLM local de la " + down + " nu răspunde. Pornește Ollama sau LM Studio ori schimbă adresa în Modele locale."}};
    const Said cut_off{{"The response from Local LLM was cut off or is invalid.",
                        "Răspunsul de la LLM local s-a întrerupt sau este invalid."}};
    const Case cases[] = {
        {"the model server is overloaded", Model::overloaded, true, overloaded, overloaded, {}, {}},
        {"the model's stream says nothing of its error", Model::error_event, true, error_event, error_event, {}, {}},
        {"the model server isn't running", Model::down, true, not_responding, not_responding, {}, {}},
        {"the model's answer is cut off", Model::cut_off, true, cut_off, cut_off, {}, {}},
        {"the model takes no tools", Model::no_tools, true,
         {{"The local model “mic” doesn't support tools, so the call couldn't use it. Choose a model that supports tools in Local models.",
           "Modelul local „mic” nu acceptă instrumente, așa că apelul nu l-a putut folosi. Alege în Modele locale un model care acceptă instrumente."}},
         {{"Local LLM rejected the request (400). mic does not support tools",
           "LLM local a refuzat cererea (400). mic does not support tools"}},
         {}, {}},
        {"the run's model says nothing", Model::no_answer, true, {}, {},
         {{"The model gave no answer.", "Modelul nu a dat niciun răspuns."}}, {}},
        {"the run's model asks for a tool it wasn't offered", Model::other_tool, true, {}, {}, {{"Gata.", "Gata."}},
         {{"The tool “trimite_email” isn't allowed after the call: it wasn't called.",
           "Instrumentul „trimite_email” nu este permis după apel: nu a fost apelat."}}},
        {"the caller says nothing", Model::fine, false, {},
         {{"The caller didn't say anything: there's nothing to do after the call.",
           "Clientul n-a spus nimic: nu e nimic de făcut după apel."}},
         {}, {}},
    };

    // Each written in Romanian, one after the other.
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        mode = c.model;
        const std::string endpoint = c.model == Model::down ? down : model.base_url() + "/v1";
        ok("settings_update", {{"patch", {{"local_llm_endpoint", endpoint}}}});
        const auto started = ok("test_chat_start", {{"request", {{"agent_id", agent_id}}}});
        const std::string call_id = started["call_id"].get<std::string>();
        auto ended = [&] { return ok("call_get", {{"id", call_id}})["call"]["status"] != "live"; };
        if (c.caller_speaks) {
            ok("test_chat_send", {{"session_id", started["session_id"]}, {"text", "Aș vrea o programare."}});
            // A call whose model fails ends by itself (after the line that excuses it); one whose
            // model answers is hung up once the answer is in.
            ASSERT_TRUE(eventually([&] {
                if (c.call_error) return ended();
                const auto detail = ok("call_get", {{"id", call_id}});
                for (const auto& t : detail["turns"]) {
                    if (t["role"] == "agent") return true;
                }
                return false;
            })) << c.what;
        }
        if (!ended()) ok("call_hangup", {{"call_id", call_id}});
        ASSERT_TRUE(eventually([&] {
            const auto detail = ok("call_get", {{"id", call_id}});
            return detail["call"]["status"] != "live" && detail["after_call"].is_object() &&
                   detail["after_call"]["status"] != "pending" && detail["after_call"]["status"] != "running";
        })) << c.what;
        ids.push_back(call_id);
    }

    auto listed = [&](const std::string& id) {
        const auto list = ok("call_list", {{"filter", json::Value::object()}});
        for (const auto& c : list["items"]) {
            if (c["id"] == id) return c;
        }
        return json::Value();
    };
    auto history_line = [&](const std::string& id) {
        const json::Value query = {{"agent_id", agent_id}, {"filter", "all"}, {"search", ""}, {"limit", 50}};
        const auto page = ok("after_call_history", {{"query", query}});
        for (const auto& item : page["items"]) {
            if (item["call_id"] == id) return item["outcome"].get<std::string>();
        }
        return std::string("(none)");
    };
    auto read_all = [&](bool english) {
        auto in = [&](const Said& said) { return english ? said->first : said->second; };
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const std::string& id = ids[i];
            const auto page = ok("call_get", {{"id", id}});
            const auto journal = ok("after_call_run", {{"call_id", id}, {"run", 1}});
            const std::string where = std::string(c.what) + (english ? " (English)" : " (Romanian)");
            if (c.call_error) {
                EXPECT_EQ(page["call"]["error"], in(c.call_error)) << where << ": the call's page";
                EXPECT_EQ(listed(id)["error"], in(c.call_error)) << where << ": the call list";
                EXPECT_EQ(page["call"]["end_reason"]["detail"], in(c.call_error)) << where << ": why it ended";
            } else {
                EXPECT_TRUE(page["call"]["error"].is_null()) << where << ": " << page["call"]["error"];
            }
            if (c.run_error) {
                EXPECT_EQ(page["after_call"]["error"], in(c.run_error)) << where << ": the after-call card";
                EXPECT_EQ(journal["error"], in(c.run_error)) << where << ": the run's journal";
            }
            if (c.run_answer) {
                EXPECT_EQ(page["after_call"]["answer"], in(c.run_answer)) << where << ": the after-call card";
                EXPECT_EQ(journal["answer"], in(c.run_answer)) << where << ": the run's journal";
            }
            if (c.step) {
                ASSERT_FALSE(journal["steps"].empty()) << where;
                EXPECT_EQ(journal["steps"][0]["result"], in(c.step)) << where << ": the refused step";
            }
            const Said& line = c.run_error ? c.run_error : c.run_answer;
            if (line) {
                const std::string start(utf8::first_scalars(in(line), 40));
                EXPECT_NE(history_line(id).find(start), std::string::npos) << where << ": " << history_line(id);
            }
        }
    };
    ok("settings_update", {{"patch", {{"language", "en"}}}});
    read_all(true);
    ok("settings_update", {{"patch", {{"language", "ro"}}}});
    read_all(false);

    // The export: labels in the language of now, and never the stored form of a text.
    ok("settings_update", {{"patch", {{"language", "en"}}}});
    const auto path = root_ / "calls.csv";
    ASSERT_EQ(ok("call_export_csv", {{"filter", json::Value::object()}, {"path", path.string()}, {"tz_offset_min", 0}}),
              static_cast<int>(std::size(cases)));
    std::ifstream in(path);
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(csv.find(",Error,"), std::string::npos) << csv;
    EXPECT_EQ(csv.find('\x1e'), std::string::npos) << csv;
}

// The cells of the CSV record that begins with `id` (quoted cells with doubled quotes inside).
std::vector<std::string> csv_record(const std::string& csv, const std::string& id) {
    const auto at = csv.find("\n" + id + ",");
    if (at == std::string::npos) return {};
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = at + 1; i < csv.size(); ++i) {
        const char ch = csv[i];
        if (quoted) {
            if (ch == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                cells.back() += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            cells.emplace_back();
        } else if (ch == '\n') {
            break;
        } else {
            cells.back() += ch;
        }
    }
    return cells;
}

// What a chat test stores in the system's own words beside the words said in it is read in the
// interface language of each read: the tools' answers (a tool the model made up, the hang-up), the
// masks over a number in the caller's line, the agent's line, the summary, the verdict's reason and
// a field, and why the call ended. Run with the window in Romanian (the call's language too, which
// the model reads the answers in), read in Romanian and in English, then again from a backup of
// it, in every view that shows them: the call page and what its Copy writes (the turns' lines, a
// tool's result, the end reason), and the CSV file.
TEST_F(EngineCommands, WhatAChatTestKeepsIsReadInTheLanguageOfNow) {
    FakeServer model([](const RecordedRequest& r) {
        if (!r.target.ends_with("/chat/completions")) return Reply::json(200, R"({"data": [{"id": "mic"}]})");
        const auto body = json::parse(r.body).value_or(json::Value::object());
        const bool tools = body.contains("tools");
        const json::Value messages = body.value("messages", json::Value::array());
        const json::Value last = messages.empty() ? json::Value::object() : messages.back();
        auto tool_call = [](const std::string& text, const std::string& name) {
            json::Value call = {{"index", 0}, {"id", "call-" + name}, {"type", "function"},
                                {"function", {{"name", name}, {"arguments", "{}"}}}};
            json::Value said = {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
            json::Value chunk = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}, {"finish_reason", "tool_calls"}}}}};
            return Reply::sse({(text.empty() ? "" : "data: " + said.dump() + "\n\n") + "data: " + chunk.dump() +
                               "\n\ndata: [DONE]\n\n"});
        };
        if (!tools && r.body.find("rezumat") != std::string::npos) {
            return Reply::sse({sse_text(
                R"({"rezumat": "Clientul cu CNP 1850101123456 a cerut o programare.", "verdict": "partial", )"
                R"("motiv": "Ora pentru 1850101123456 lipsea.", "date": [{"cheie": "cnp", "eticheta": "CNP", "valoare": "1850101123456"}]})")});
        }
        if (last.value("role", "") == "user") return tool_call("", "cauta_programare");
        if (last.value("role", "") == "tool" && last.value("tool_call_id", "") == "call-cauta_programare") {
            return tool_call("La revedere 1850101123456", "inchide_apelul");
        }
        if (last.value("role", "") == "tool") return Reply::sse({sse_text("")});
        return Reply::sse({sse_text("Bună ziua!")});
    });
    // The fixture's window is in English while the stored settings say Romanian: through English,
    // so that the switch to Romanian happens.
    ok("settings_update", {{"patch", {{"language", "en"}}}});
    ok("settings_update", {{"patch", {{"language", "ro"}}}});
    ASSERT_EQ(i18n::current_language(), i18n::UiLanguage::ro);
    const std::string agent_id = ok("agent_create", {{"input", local_agent(model.base_url())}})["id"].get<std::string>();
    const auto started = ok("test_chat_start", {{"request", {{"agent_id", agent_id}}}});
    const std::string call_id = started["call_id"].get<std::string>();
    ok("test_chat_send", {{"session_id", started["session_id"]}, {"text", "Aș vrea o programare, CNP 1850101123456."}});
    ASSERT_TRUE(eventually([&] {
        const auto call = ok("call_get", {{"id", call_id}})["call"];
        return call["status"] != "live" && call["outcome"].is_string();
    }));
    // The model read the answer of the tool it made up in the call's language.
    bool read_in_romanian = false;
    for (const auto& q : model.requests()) {
        read_in_romanian = read_in_romanian || q.body.find("Instrumentul „cauta_programare” nu există.") != std::string::npos;
    }
    EXPECT_TRUE(read_in_romanian);

    // What a read gives: the call page and the CSV record of the call.
    struct Views {
        json::Value page;
        std::vector<std::string> csv;
        // The last turn of the role (of the tool): the agent's is its goodbye, after its greeting.
        json::Value turn(const std::string& role, const std::string& tool = "") const {
            json::Value found;
            for (const auto& t : page["turns"]) {
                if (t["role"] == role && (tool.empty() || t["meta"]["tool_name"] == tool)) found = t;
            }
            return found;
        }
    };
    struct Read {
        const char* what;
        std::function<json::Value(const Views&)> read;
        std::string romanian;
        std::string english;
    };
    auto cell = [](std::size_t i) {
        return [i](const Views& v) { return i < v.csv.size() ? json::Value(v.csv[i]) : json::Value(); };
    };
    const Read reads[] = {
        {"a made-up tool's answer", [](const Views& v) { return v.turn("tool", "cauta_programare")["meta"]["tool_result"]; },
         "Instrumentul „cauta_programare” nu există.", "The tool \"cauta_programare\" doesn't exist."},
        {"a made-up tool's line", [](const Views& v) { return v.turn("tool", "cauta_programare")["text"]; },
         "cauta_programare → Instrumentul „cauta_programare” nu există.",
         "cauta_programare → The tool \"cauta_programare\" doesn't exist."},
        {"the hang-up's answer", [](const Views& v) { return v.turn("tool", "inchide_apelul")["meta"]["tool_result"]; },
         "Apelul se va închide după mesajul de încheiere.", "The call will end after the closing message."},
        {"the caller's line", [](const Views& v) { return v.turn("caller")["text"]; },
         "Aș vrea o programare, CNP [număr ascuns].", "Aș vrea o programare, CNP [hidden number]."},
        {"the agent's line", [](const Views& v) { return v.turn("agent")["text"]; }, "La revedere [număr ascuns]",
         "La revedere [hidden number]"},
        {"why it ended", [](const Views& v) { return v.page["call"]["end_reason"]["detail"]; },
         "după replica „La revedere [număr ascuns]” (clientul spusese: „Aș vrea o programare, CNP [număr ascuns].”)",
         "after the line “La revedere [hidden number]” (the caller had said: “Aș vrea o programare, CNP [hidden number].”)"},
        {"the summary", [](const Views& v) { return v.page["call"]["summary"]; },
         "Clientul cu CNP [număr ascuns] a cerut o programare.", "Clientul cu CNP [hidden number] a cerut o programare."},
        {"the verdict's reason", [](const Views& v) { return v.page["call"]["outcome_reason"]; },
         "Ora pentru [număr ascuns] lipsea.", "Ora pentru [hidden number] lipsea."},
        {"a field", [](const Views& v) { return v.page["call"]["extracted"][0]["value"]; }, "[număr ascuns]", "[hidden number]"},
        {"the CSV's verdict reason", cell(11), "Ora pentru [număr ascuns] lipsea.", "Ora pentru [hidden number] lipsea."},
        {"the CSV's summary", cell(14), "Clientul cu CNP [număr ascuns] a cerut o programare.",
         "Clientul cu CNP [hidden number] a cerut o programare."},
    };
    auto read_all = [&](const std::string& from) {
        for (const char* lang : {"ro", "en"}) {
            ok("settings_update", {{"patch", {{"language", lang}}}});
            Views v;
            v.page = ok("call_get", {{"id", call_id}});
            const auto path = root_ / "calls.csv";
            ok("call_export_csv", {{"filter", json::Value::object()}, {"path", path.string()}, {"tz_offset_min", 0}});
            std::ifstream in(path);
            v.csv = csv_record(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), call_id);
            const bool english = lang == std::string("en");
            for (const auto& r : reads) {
                EXPECT_EQ(r.read(v), english ? r.english : r.romanian) << r.what << " (" << lang << ", " << from << ")";
            }
            EXPECT_EQ(v.page.dump().find("\\u001e"), std::string::npos) << from << ": the page shows a stored form";
        }
    };
    read_all("as stored");

    // A backup keeps the phrases: restored in place of the call, it reads the same.
    const auto exported = ok("transfer_export", {{"path", (root_ / "backup").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    ASSERT_TRUE(state_->db->with([&](db::Conn& c) { return c.execute("DELETE FROM calls WHERE id = ?1", call_id); }));
    const auto preview = ok("transfer_inspect", {{"path", exported["path"]}, {"password", nullptr}});
    ok("transfer_import", {{"token", preview["token"]}, {"options", {{"mode", "merge"}, {"take_calls", false}}}});
    read_all("from a backup");
}

}  // namespace
}  // namespace vortell::commands::test
