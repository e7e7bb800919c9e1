// The dispatcher: the command table, the three answer forms, registration by plug-ins, and the
// events fan-out.
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "app/args.h"
#include "app/events.h"
#include "commands/commands.h"
#include "commands/commands_support.h"
#include "source_tree.h"

namespace vortell::commands::test {
namespace {

using Kind = bridge::CommandReply::Kind;

// Checks how the dispatcher turns a command name and a JSON argument object into one of three
// replies: a result, an error object with a code, or a plain-text rejection. The tests share the
// Dispatch fixture: they query dispatcher_ by name or drive it through call and ok, and sink_
// records the events emitted meanwhile. The page's own source is read so that the registered names
// can be held against those it calls. Later tests register handlers of their own, take over a
// placeholder and send forty commands without waiting in between. The events test stands apart,
// with its own Events object and sinks.
class Dispatch : public CoreFixture {};

// Every command name the page sends through its bridge table.
std::set<std::string> page_command_names() {
    // A file that can't be opened gives empty text and so an empty set, not an error here; the
    // size check in the table test is what reports it.
    std::ifstream in(std::string(VORTELL_SOURCE_DIR) + "/ui/src/bridge/api.ts");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::set<std::string> names;
    // `c('name'` or, with the result's type, `c<Type>('name'`.
    std::regex re(R"(c(?:<[^(]*>)?\('([a-z_]+)')");
    // The iterator keeps pointing into both the text and the expression, so both are named locals
    // that outlive the loop.
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

// The page's 161 commands and `sip_account_forget_pin` (the trunk form's button is still to come).
TEST_F(Dispatch, TableHoldsTheHundredSixtyTwoCommandsThePageCalls) {
    const auto registered = dispatcher_->names();
    // An exact count, so adding or dropping a command fails here until the number is changed with
    // it.
    EXPECT_EQ(registered.size(), 162u);
    const auto page = page_command_names();
    // With an empty set the loop below would pass without comparing anything, so the test stops
    // here instead.
    ASSERT_GT(page.size(), 140u) << "the page's bridge table was not found";
    // Checked in one direction: a registered name that the page doesn't call is not reported.
    for (const auto& name : page) EXPECT_TRUE(dispatcher_->has(name)) << name;
    for (const auto& name : registered) {
        // Both bounds are inclusive; call_get, with 8 characters, sits on the lower one.
        EXPECT_GE(name.size(), 8u) << name;
        EXPECT_LE(name.size(), 26u) << name;
    }
}

// One row of the refusal table. The arguments are JSON text, parsed only when the row runs.
struct Refusal {
    const char* command;
    const char* args;
    const char* expected;  // the whole refusal text
};

TEST_F(Dispatch, RefusalsArePlainTextAndRunNoHandler) {
    // The first five rows fail on the name, the others on the arguments. A null value is refused
    // in the same words as an absent key, while a wrong type names the key, the value received and
    // the type wanted. In the last row month_start_ms is valid, so the refusal must name
    // day_start_ms.
    const Refusal cases[] = {
        {"agent_gets", "{}", "Command agent_gets not found"},
        {"Settings_get", "{}", "Command Settings_get not found"},
        {"setting", "{}", "Command setting not found"},                                        // 7 characters
        {"settings_get_settings_get_", "{}", "Command settings_get_settings_get_ not found"},  // 26, unknown
        {"settings_get_settings_get_x", "{}", "Command settings_get_settings_get_x not found"},
        {"call_get", "{}", "invalid arguments for command call_get: missing required key `id`"},
        {"call_get", R"({"id":null})", "invalid arguments for command call_get: missing required key `id`"},
        {"call_get", R"({"id":5})",
         "invalid arguments for command call_get: key `id`: invalid type: integer `5`, expected a string"},
        {"agent_set_status", R"({"id":"a","status":"sleeping"})",
         "invalid arguments for command agent_set_status: key `status`: unknown variant `sleeping`, expected one "
         "of `active`, `paused`"},
        {"twilio_connect", R"({"account_sid":"AC1"})",
         "invalid arguments for command twilio_connect: missing required key `auth_token`"},
        {"dashboard_stats", R"({"day_start_ms":"x","month_start_ms":0})",
         "invalid arguments for command dashboard_stats: key `day_start_ms`: invalid type: string \"x\", expected "
         "i64"},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so each row's arguments must be valid JSON,
        // even where the command is unknown.
        auto r = call(c.command, *json::parse(c.args));
        EXPECT_EQ(r.kind, Kind::rejected) << c.command << " " << c.args;
        EXPECT_EQ(r.rejection, c.expected);
    }
    // No event was recorded across all the rows, which is the sign that no handler got as far as
    // emitting one.
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(Dispatch, AnswersWithTheResultTheErrorObjectOrNull) {
    // Extra members are ignored; a handler's failure is {code, message}.
    auto missing = call("agent_get", {{"id", "nope"}, {"extra", true}});
    ASSERT_EQ(missing.kind, Kind::error);
    EXPECT_EQ(missing.error.code, ErrorCode::not_found);
    // Comparing the dumped text pins the order of the two members and rules out a third. The
    // message comes from the reply itself, so its wording is left free.
    EXPECT_EQ(missing.error.to_json().dump(), json::Ordered({{"code", "not_found"}, {"message", missing.error.message}}).dump());

    // Nothing to return answers null.
    auto agent = ok("agent_create_from_template", {{"template", "support"}});
    auto deleted = call("agent_delete", {{"id", agent["id"]}});
    ASSERT_EQ(deleted.kind, Kind::result);
    EXPECT_TRUE(deleted.result.is_null());

    // Results keep their declaration order.
    auto settings = call("settings_get");
    ASSERT_EQ(settings.kind, Kind::result);
    // In an alphabetically sorted object a key such as language would come before theme.
    EXPECT_EQ(settings.result.begin().key(), "theme");
}

TEST_F(Dispatch, CommandsOfAreasNotBuiltSayItAfterCheckingArguments) {
    // Any name still held by a placeholder: areas replace theirs as they are built.
    std::string pending;
    for (const auto& name : dispatcher_->names()) {
        if (dispatcher_->is_placeholder(name)) {
            pending = name;
            break;
        }
    }
    if (!pending.empty()) {
        // Sent without arguments of its own, so a placeholder that requires some may reject the
        // call before it can answer coming_soon; both outcomes are accepted.
        auto r = call(pending);
        if (r.kind == Kind::error) {
            EXPECT_EQ(r.error.code, ErrorCode::coming_soon) << pending;
            EXPECT_TRUE(r.error.message.ends_with(" available in this version yet.")) << r.error.message;
        } else {
            // Its arguments were refused first, as the real command would.
            EXPECT_FALSE(r.rejection.empty()) << pending;
        }
    }
    EXPECT_EQ(call("doc_save", {{"id", "d"}, {"content", "x"}}).rejection,
              "invalid arguments for command doc_save: missing required key `manual`");
}

// A placeholder says so in a whole sentence of its part: in Romanian the adjective takes the part
// name's gender and number ("notificarea ... disponibilă", "alertele ... disponibile").
TEST_F(Dispatch, PlaceholdersSayItInWordsThatAgreeWithTheirPart) {
    struct Case {
        const char* command;
        const char* ro;
        const char* en;
    };
    const Case cases[] = {
        {"notification_test", "Notificarea de test nu este încă disponibilă în această versiune.",
         "The test notification isn't available in this version yet."},
        {"alerts_status", "Alertele, actualizările și retenția nu sunt încă disponibile în această versiune.",
         "Alerts, updates and retention aren't available in this version yet."},
        {"mcp_server_list", "Serverele de unelte (MCP) nu sunt încă disponibile în această versiune.",
         "Tool servers (MCP) aren't available in this version yet."},
    };
    // Counts the cases really compared, since built areas are skipped.
    int checked = 0;
    for (const auto& c : cases) {
        // An area built since answers for itself.
        if (!dispatcher_->is_placeholder(c.command)) continue;
        ++checked;
        for (const auto& [lang, text] : {std::pair{i18n::UiLanguage::ro, c.ro}, std::pair{i18n::UiLanguage::en, c.en}}) {
            // Set before the call, because the message is expected in the language current when
            // the command runs. English is second in the list, so it is the language left set.
            i18n::set_app_lang(lang);
            auto r = call(c.command);
            ASSERT_EQ(r.kind, Kind::error) << c.command;
            EXPECT_EQ(r.error.code, ErrorCode::coming_soon) << c.command;
            EXPECT_EQ(r.error.message, text) << c.command;
        }
    }
    // Once all three commands are built the loop compares nothing, and without this check the test
    // would still pass.
    EXPECT_GT(checked, 0) << "no placeholder left among the cases: take one still held by a placeholder";
}

TEST_F(Dispatch, PlugInsRegisterTheirOwnCommands) {
    // Shared with the handler, which holds its own reference and so can't outlive the string it
    // writes to.
    auto opened = std::make_shared<std::string>();
    auto open_url = app::typed(
        [opened](app::CommandContext&, std::string url) -> Result<void> {
            *opened = url;
            return {};
        },
        app::arg<std::string>("url"));
    ASSERT_TRUE(dispatcher_->register_command("shell_open_url", open_url));
    EXPECT_TRUE(call("shell_open_url", {{"url", "https://example.org"}}).result.is_null());
    EXPECT_EQ(*opened, "https://example.org");
    // A longer name than any of the table's is found too.
    ASSERT_TRUE(dispatcher_->register_command("shell_window_toggle_maximize",
                                              app::typed([](app::CommandContext&) -> Result<void> { return {}; })));
    // This name has 28 characters, two more than the longest the table test allows.
    EXPECT_EQ(call("shell_window_toggle_maximize").kind, Kind::result);

    // A real command cannot be taken over; a placeholder can.
    EXPECT_EQ(dispatcher_->register_command("settings_get", open_url).error().code, ErrorCode::conflict);
    // (Any name still held by a placeholder: areas replace theirs as they are built.)
    std::string pending;
    for (const auto& name : dispatcher_->names()) {
        if (dispatcher_->is_placeholder(name)) {
            pending = name;
            break;
        }
    }
    // The takeover below needs a placeholder, so here, unlike in the earlier test, finding none is
    // a failure.
    ASSERT_FALSE(pending.empty());
    ASSERT_TRUE(dispatcher_->register_command(
        pending, app::typed([](app::CommandContext&) -> Result<std::string> { return std::string("on"); })));
    // The new handler takes no arguments, so this call works whatever the placeholder required.
    EXPECT_EQ(ok(pending), "on");

    // A table registered over real commands fails as a whole, so start-up stops on a clash.
    auto again = commands::register_all(*dispatcher_);
    // The fixture's dispatcher already holds real commands such as settings_get, so registering
    // the table again must clash.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::conflict);
}

TEST_F(Dispatch, AHandlerThatThrowsStillAnswersOnce) {
    ASSERT_TRUE(dispatcher_->register_command(
        "shell_broken", app::typed([](app::CommandContext&) -> Result<int> { throw std::runtime_error("boom"); })));
    auto r = call("shell_broken");
    EXPECT_EQ(r.kind, Kind::error);
    EXPECT_EQ(r.error.code, ErrorCode::internal);
}

TEST_F(Dispatch, ConcurrentCommandsEachGetTheirOwnAnswer) {
    std::vector<std::future<bridge::CommandReply>> answers;
    std::vector<std::shared_ptr<std::promise<bridge::CommandReply>>> promises;
    for (int i = 0; i < 40; ++i) {
        // A promise can't be copied, so the callback captures a shared pointer to it. Setting its
        // value twice would throw, so each promise takes one answer.
        auto p = std::make_shared<std::promise<bridge::CommandReply>>();
        answers.push_back(p->get_future());
        dispatcher_->invoke(i % 2 ? "settings_get" : "agent_list", json::Value::object(),
                            [p](bridge::CommandReply r) { p->set_value(std::move(r)); });
        promises.push_back(p);
    }
    for (int i = 0; i < 40; ++i) {
        auto r = answers[static_cast<std::size_t>(i)].get();
        ASSERT_EQ(r.kind, Kind::result);
        // Even turns sent agent_list, which answers an array, and odd ones settings_get, which
        // answers an object. An answer delivered to a neighbouring turn would therefore fail here.
        EXPECT_EQ(r.result.is_array(), i % 2 == 0);
    }
}

// A sink that refuses every event, to stand among working ones.
class FailingSink final : public bridge::EventSink {
public:
    Result<void> emit(std::string_view, const std::string&) override { return fail(AppError::shell("gone")); }
};

TEST(Events, FanOutToEverySinkAndARefusalHurtsNobody) {
    app::Events events;
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    events.subscribe(a);
    // Subscribed between the two recorders, so b receives its events only if the fan-out goes on
    // after a failure.
    events.subscribe(std::make_shared<FailingSink>());
    const auto id_b = events.subscribe(b);
    events.data_changed(models::DataEntity::calls);
    events.data_changed(models::DataEntity::agents, "");
    events.unsubscribe(id_b);
    events.data_changed(models::DataEntity::settings, "x");
    // a saw calls, agents and settings; b was unsubscribed before settings and saw two. These stop
    // the test on a mismatch because the lines below index into the list.
    ASSERT_EQ(a->events().size(), 3u);
    ASSERT_EQ(b->events().size(), 2u);
    // An omitted id is sent as null and an empty one as an empty string, so the two stay distinct
    // for the receiver.
    EXPECT_EQ(a->events()[0].payload.dump(), R"({"entity":"calls","id":null})");
    EXPECT_EQ(a->events()[1].payload.dump(), R"({"entity":"agents","id":""})");
    EXPECT_EQ(a->events()[2].name, "data:changed");
}

}  // namespace
}  // namespace vortell::commands::test
