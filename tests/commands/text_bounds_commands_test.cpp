// The labels, numbers and addresses the application keeps, through its commands: what the owner
// types past its bound is refused with a sentence naming the field, what a caller's peer says is
// cut, what a backup brings is cut on import, and the lists (call groups, a caller's history, the
// numbers, the settings) stay small however large the texts were. The bounds are this test's
// own: a label of 120 characters, a number of 64, an address of 2,048.
#include <gtest/gtest.h>

#include "commands/commands_support.h"
#include "db/calls.h"
#include "db/db.h"
#include "telephony/sip/store.h"
#include "transfer/bundle.h"
#include "transfer/container.h"
#include "transfer/load.h"

namespace vortell::commands::test {
namespace text_bounds_commands {

namespace ts = telephony::sip;

constexpr std::size_t kLabel = 120;
constexpr std::size_t kPhone = 64;
constexpr std::size_t kAddress = 2'048;

class TextBoundsCommands : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        ok("settings_update", {{"patch", {{"language", "en"}}}});
    }

    std::string sip_account() {
        ts::SipConfig config;
        config.server = "192.0.2.1";
        config.username = "100";
        return state_->db->with([&](db::Conn& c) { return ts::store::insert(c, ts::SipAccountKind::generic, "Office", true, config); })
            .value()
            .id;
    }

    std::string call_from(const std::string& from, const std::string& to) {
        db::calls::NewCall row;
        row.agent_name = "Ana";
        row.from_number = from;
        row.to_number = to;
        row.forwarded_from = from;
        row.started_at = 1'000;
        const std::string id = state_->db->with([&](db::Conn& c) { return db::calls::insert(c, row); }).value().id;
        // Ended, as a backup carries calls (a live one stays out of it).
        EXPECT_TRUE(state_->db->with([&](db::Conn& c) { return c.execute("UPDATE calls SET status = 'resolved' WHERE id = ?1", id); }));
        return id;
    }

    std::int64_t longest(const std::string& sql) {
        auto n = state_->db->with([&](db::Conn& c) { return c.query_i64(sql); });
        EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().text());
        return n.value_or(-1);
    }

    // The list answers a user meets, each as the window receives it.
    void expect_small_lists(const std::string& call_id, const std::string& where) {
        EXPECT_LT(ok("call_groups", {{"filter", json::Value::object()}, {"sort", "recent"}}).dump().size(), 50'000u) << where;
        EXPECT_LT(ok("call_caller_history", {{"call_id", call_id}}).dump().size(), 50'000u) << where;
        EXPECT_LT(ok("number_list").dump().size(), 50'000u) << where;
        EXPECT_LT(ok("settings_get").dump().size(), 50'000u) << where;
    }
};

// Each field the owner types: one character past its bound is refused, naming the field; the
// bound itself is taken whole.
TEST_F(TextBoundsCommands, TheOwnersTextsPastTheirBoundsAreRefusedNamingTheField) {
    const std::string account = sip_account();
    const std::string agent = ok("agent_create_from_template", {{"template", "support"}})["id"].get<std::string>();
    const std::string number = ok("sip_number_add", {{"account_id", account}, {"did", "+40213000001"}, {"label", "Desk"}})["id"];
    const std::string https = "https://example.org/";
    auto address = [&](std::size_t n) { return https + std::string(n - https.size(), 'u'); };
    struct Case {
        const char* field;
        std::string command;
        std::function<json::Value(std::size_t)> args;  // with a text of so many characters
        std::size_t bound;
        std::string refusal;
    };
    const Case cases[] = {
        {"SIP account label", "sip_account_save",
         [&](std::size_t n) {
             return json::Value{{"id", nullptr},
                                {"input", {{"label", std::string(n, 'L')}, {"enabled", true},
                                           {"config", {{"server", "192.0.2.1"}, {"username", "100"}}}, {"password", "pw"}}}};
         },
         kLabel, "The connection's name can be at most 120 characters long."},
        {"SIP number label", "sip_number_add",
         [&](std::size_t n) { return json::Value{{"account_id", account}, {"did", "+40213000002"}, {"label", std::string(n, 'L')}}; },
         kLabel, "The number's label can be at most 120 characters long."},
        {"number label", "number_update",
         [&](std::size_t n) { return json::Value{{"id", number}, {"patch", {{"label", std::string(n, 'L')}}}}; }, kLabel,
         "The number's label can be at most 120 characters long."},
        {"schedule name", "number_update",
         [&](std::size_t n) {
             return json::Value{{"id", number}, {"patch", {{"schedule", {{"always_on", true}, {"name", std::string(n, 'S')}, {"intervals", json::Value::array()}}}}}};
         },
         kLabel, "The schedule's name can be at most 120 characters long."},
        {"public address", "public_url_set", [&](std::size_t n) { return json::Value{{"url", address(n)}}; }, kAddress,
         "The public URL can be at most 2048 characters long."},
        {"model server", "settings_update",
         [&](std::size_t n) { return json::Value{{"patch", {{"local_llm_endpoint", address(n)}}}}; }, kAddress,
         "The local LLM server address can be at most 2048 characters long."},
        {"post-call address", "agent_update",
         [&](std::size_t n) {
             json::Value input = ok("agent_get", {{"id", agent}});
             input["webhooks"]["post_call_url"] = address(n);
             return json::Value{{"id", agent}, {"input", input}};
         },
         kAddress, "A webhook address can be at most 2048 characters long."},
    };
    for (const auto& c : cases) {
        const auto refused = err(c.command, c.args(c.bound + 1));
        EXPECT_EQ(refused.code, ErrorCode::invalid_input) << c.field;
        EXPECT_EQ(refused.message, c.refusal) << c.field;
    }
    ok("settings_update", {{"patch", {{"language", "ro"}}}});
    EXPECT_EQ(err("sip_number_add", cases[1].args(kLabel + 1)).message, "Eticheta numărului poate avea cel mult 120 de caractere.");

    // At their bounds they are kept whole (the SIP account's save would register it).
    for (const auto& c : cases) {
        if (c.command != "sip_account_save") ok(c.command, c.args(c.bound));
    }
    EXPECT_EQ(longest("SELECT max(length(label)) FROM numbers"), static_cast<std::int64_t>(kLabel));
    EXPECT_EQ(ok("settings_get")["public_url"].get<std::string>().size(), kAddress);
    EXPECT_EQ(ok("agent_get", {{"id", agent}})["webhooks"]["post_call_url"].get<std::string>().size(), kAddress);
}

// A caller whose peer sends a From of 1,500 characters is taken, its numbers kept to their first
// 64 characters; the lists stay small.
TEST_F(TextBoundsCommands, ALongCallerIsTakenAndKeptBounded) {
    const std::string id = call_from("+40" + std::string(1'500, '7'), std::string(1'500, '1'));
    const auto call = ok("call_get", {{"id", id}})["call"];
    EXPECT_EQ(call["from_number"].get<std::string>(), "+40" + std::string(kPhone - 3, '7'));
    EXPECT_EQ(call["to_number"].get<std::string>().size(), kPhone);
    EXPECT_EQ(call["forwarded_from"].get<std::string>().size(), kPhone);
    expect_small_lists(id, "a long caller");
}

// A backup that brings 8 MiB labels, a 4 MiB public address and 4 MiB numbers comes in with the
// bounds; the preview says what it shortened.
TEST_F(TextBoundsCommands, AHugeBackupsLabelsNumbersAndAddressesComeInBounded) {
    const std::string account = sip_account();
    ok("sip_number_add", {{"account_id", account}, {"did", "+40213000001"}, {"label", "Desk"}});
    const std::string id = call_from("+40712345678", "+40213000001");
    ok("public_url_set", {{"url", "https://example.org"}});
    const auto exported = ok("transfer_export", {{"path", (root_ / "mine").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    auto loaded = transfer::load(exported["path"].get<std::string>(), std::nullopt, root_ / "stage-rewrite").value();
    transfer::Bundle& b = loaded->bundle;
    const std::string label(8 * 1024 * 1024, 'L');
    const std::string phone = "+40" + std::string(4 * 1024 * 1024, '7');
    for (auto& r : b.tables["sip_accounts"]) r["label"] = label;
    for (auto& r : b.tables["numbers"]) {
        r["label"] = label;
        r["last_forwarded_from"] = phone;
    }
    for (auto& r : b.tables["calls"]) {
        for (const char* column : {"from_number", "to_number", "forwarded_from"}) r[column] = phone;
        r["trunk"] = label;
    }
    b.settings["public_url"] = json::Value("https://example.org/" + std::string(4 * 1024 * 1024, 'u')).dump();
    b.settings["local_llm_endpoint"] = json::Value("http://127.0.0.1/" + std::string(4 * 1024 * 1024, 'u')).dump();
    transfer::Header h;
    h.schema = db::SCHEMA_VERSION;
    h.app_version = "1.0.0";
    const auto file = root_ / "huge.vortell";
    {
        auto w = transfer::Writer::create(file, h, std::nullopt).value();
        ASSERT_TRUE(w->stream("data.json", transfer::bundle_size(b), [&](transfer::Sink& s) { return transfer::write_bundle(b, s); }));
        ASSERT_TRUE(w->finish());
    }
    loaded.reset();
    ASSERT_TRUE(state_->db->with([](db::Conn& c) { return c.exec("DELETE FROM calls"); }));

    const auto preview = ok("transfer_inspect", {{"path", file.string()}, {"password", nullptr}});
    const std::string checks = preview["checks"].dump();
    EXPECT_NE(checks.find("The setting “public_url” is longer than the app keeps and is imported shortened."), std::string::npos)
        << checks;
    ok("transfer_import", {{"token", preview["token"]}, {"options", {{"mode", "merge"}, {"take_calls", false}}}});

    EXPECT_EQ(longest("SELECT max(length(label)) FROM sip_accounts"), static_cast<std::int64_t>(kLabel));
    EXPECT_EQ(longest("SELECT max(length(label)) FROM numbers"), static_cast<std::int64_t>(kLabel));
    EXPECT_EQ(longest("SELECT max(length(last_forwarded_from)) FROM numbers"), static_cast<std::int64_t>(kPhone));
    EXPECT_EQ(longest("SELECT max(max(length(from_number), length(to_number), length(forwarded_from))) FROM calls"),
              static_cast<std::int64_t>(kPhone));
    EXPECT_EQ(longest("SELECT max(length(trunk)) FROM calls"), static_cast<std::int64_t>(kLabel));
    const auto settings = ok("settings_get");
    EXPECT_EQ(settings["public_url"].get<std::string>().size(), kAddress);
    EXPECT_EQ(settings["local_llm_endpoint"].get<std::string>().size(), kAddress);
    expect_small_lists(id, "after the import");
}

}  // namespace text_bounds_commands
}  // namespace vortell::commands::test
