// Reading one command message: what runs, and for what does not, the refusal and the id the page
// waits under.
#include <gtest/gtest.h>

#include <string>

#include "bridge/message.h"
#include "core/i18n.h"

namespace vortell::bridge {
namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(CommandMessage, AReadableMessageIsMovedOutWhole) {
    auto m = read_command_message(R"({"id": 7, "cmd": "agent_list", "args": {"a": [1, 2]}})");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->cmd, "agent_list");
    EXPECT_EQ(m->args, json::Value::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(m->id, 7);

    auto bare = read_command_message(R"({"cmd": "settings_get"})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->args, json::Value::object());
    EXPECT_TRUE(bare->id.is_null());
}

// Every message that does not run is answered under its id when its top-level "id" member holds
// a scalar that reads on its own, whatever is wrong elsewhere.
TEST(CommandMessage, AnUnreadableMessageIsRefusedUnderItsReadableId) {
    const std::string deep_args = R"({"id": 12, "cmd": "agent_list", "args": )" + nested(200) + "}";
    const std::string deep_before = R"({"args": )" + nested(200) + R"(, "id": 13, "cmd": "agent_list"})";
    struct Case {
        std::string text;
        json::Value id;
    } cases[] = {
        // Cut off after the id.
        {R"({"id": 77, "cmd": "agent_list", "args": {)", 77},
        {R"({"id": 78, "cmd": "agent_li)", 78},
        {R"({"id": "r-1", "cmd": "agent_list", "args": {"name": "Ana)", "r-1"},
        // A lone surrogate, before or after the id.
        {R"({"id": 79, "cmd": "agent_list", "args": {"name": "\ud800"}})", 79},
        {R"({"cmd": "agent_list", "args": {"name": "\udc00x"}, "id": 80})", 80},
        // A number out of range, before or after the id.
        {R"({"id": 81, "cmd": "agent_list", "args": {"n": 1e400}})", 81},
        {R"({"args": {"n": -1e400}, "cmd": "agent_list", "id": 82})", 82},
        // Other faults around a good id: a bad escape, a control character, a trailing comma,
        // a word that is no JSON, text after the object, a missing colon elsewhere.
        {R"({"id": 83, "cmd": "agent\q"})", 83},
        {"{\"id\": 84, \"cmd\": \"a\x01\"}", 84},
        {R"({"id": 85, "cmd": "agent_list",})", 85},
        {R"({"id": 86, "cmd": agent_list})", 86},
        {R"({"id": 87, "cmd": "agent_list"} tail)", 87},
        {R"({"id": 88, "cmd" "agent_list"})", 88},
        // Brackets, quotes and an "id" inside strings and nested members do not count.
        {R"({"args": {"id": 1, "s": "\"id\": 2, ]}"}, "id": 89, "cmd": 1e999})", 89},
        // The key written with escapes; the id a string, a boolean, null.
        {R"({"\u0069d": 90, "cmd": "x", "args": {)", 90},
        {R"({"id": true, "args": [)", true},
        {R"({"id": null, "args": [)", nullptr},
        // Of repeated ids the last counts, as in the reader.
        {R"({"id": 1, "id": 91, "args": [)", 91},
        // Nested too deep, with the id before or after the depth.
        {deep_args, 12},
        {deep_before, 13},
    };
    for (const auto& c : cases) {
        auto m = read_command_message(c.text);
        ASSERT_FALSE(m.has_value()) << c.text.substr(0, 120);
        EXPECT_EQ(m.error().id, c.id) << c.text.substr(0, 120);
        EXPECT_FALSE(m.error().text.empty());
    }
}

// No id is made up: one that does not read, is no scalar, or may be cut off answers null.
TEST(CommandMessage, AnIdThatCannotBeTrustedIsNull) {
    const std::string deep_id = R"({"id": )" + nested(150000) + R"(, "cmd": "agent_list"})";
    for (const std::string& text : {
             std::string(R"({"id": 12)"),               // 12 of 123?
             std::string(R"({"id": 12 34, "cmd": "x"})"),  // no member ends there
             std::string(R"({"id": 1e400, "cmd": "x"})"),
             std::string(R"({"id": "\ud800", "cmd": "x"})"),
             std::string(R"({"id": "cut)"),
             std::string(R"({"id": [1], "cmd": "x", "args": {)"),
             std::string(R"({"id": {"n": 1}, "cmd": "x", "args": {)"),
             std::string(R"({"id": 5, "id": [1], "args": {)"),  // the last one counts
             std::string(R"({"args": {"id": 5}, "cmd": 1e400})"),   // not the top level
             std::string(R"([{"id": 5}, 1e400])"),                   // not an object
             std::string(R"("id": 5)"),
             std::string(),
             deep_id,
         }) {
        auto m = read_command_message(text);
        ASSERT_FALSE(m.has_value()) << text.substr(0, 80);
        EXPECT_TRUE(m.error().id.is_null()) << text.substr(0, 80) << " -> " << m.error().id.dump();
    }
}

TEST(CommandMessage, AMessageThatReadsButIsNoCommandKeepsItsId) {
    for (const auto& [text, id] : std::initializer_list<std::pair<const char*, json::Value>>{
             {R"({"id": [1, 2], "args": {}})", json::Value::parse("[1, 2]")},
             {R"({"id": 3, "cmd": 5})", 3},
             {R"([1, 2])", nullptr},
         }) {
        auto m = read_command_message(text);
        ASSERT_FALSE(m.has_value()) << text;
        EXPECT_EQ(m.error().text, "malformed command message") << text;
        EXPECT_EQ(m.error().id, id) << text;
    }
}

TEST(CommandMessage, AMessageOverTheLimitIsRefusedInTheUiLanguageUnderItsId) {
    std::string text = R"({"id": 41, "cmd": "doc_save", "args": {"content": ")";
    text.append(kMaxMessageBytes, 'a');
    text += R"("}})";
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    auto m = read_command_message(text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text, "The command message is larger than 4 MB and was not run.");
    EXPECT_EQ(m.error().id, 41);
    {
        i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        EXPECT_EQ(read_command_message(text).error().text, "Mesajul comenzii are peste 4 MB și nu a fost executat.");
    }
    // Exactly at the limit it is read.
    text.resize(kMaxMessageBytes - 3);
    text += R"("}})";
    ASSERT_EQ(text.size(), kMaxMessageBytes);
    EXPECT_TRUE(read_command_message(text).has_value());
}

}  // namespace
}  // namespace vortell::bridge
