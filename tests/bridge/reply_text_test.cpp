// The texts every transport sends: whatever bytes a reply or an event carries, the text is valid
// UTF-8 and valid JSON, with the same framing as before for text that was UTF-8 already.
#include <gtest/gtest.h>

#include <string>

#include "bridge/reply_text.h"
#include "core/i18n.h"
#include "core/utf8.h"

namespace vortell::bridge {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// The bytes peers and old rows leave behind: a lone invalid byte before a letter, a UTF-16
// surrogate in UTF-8 form, an overlong form, a value past U+10FFFF, a sequence cut short.
const std::string kBadBytes[] = {"\xFF" "A", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xE2\x82" "b"};

// Parses as JSON (which refuses ill-formed UTF-8) and is well-formed UTF-8.
json::Value read_back(const std::string& text) {
    EXPECT_TRUE(utf8::well_formed(text)) << text;
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json::Value();
}

TEST(ReplyText, BytesThatAreNotUtf8AreReplacedInEveryKindOfReply) {
    for (const std::string& bad : kBadBytes) {
        SCOPED_TRACE(testing::PrintToString(bad));
        json::Ordered row = json::Ordered::object();
        row["agent_name"] = "Ana " + bad;
        row[bad] = json::Ordered::array({bad, 1});  // in a key as well

        const ReplyText result = reply_text(CommandReply::ok(row));
        EXPECT_EQ(result.kind, CommandReply::Kind::result);
        const json::Value read = read_back(result.text);
        EXPECT_TRUE(read["agent_name"].get<std::string>().starts_with("Ana " + kFffd));

        const ReplyText error = reply_text(CommandReply::failed(AppError::make(ErrorCode::provider, "ieșire: " + bad)));
        EXPECT_EQ(error.kind, CommandReply::Kind::error);
        const json::Value e = read_back(error.text);
        EXPECT_EQ(e["code"], "provider");
        EXPECT_TRUE(e["message"].get<std::string>().starts_with("ieșire: " + kFffd));
        EXPECT_EQ(error.error.message, e["message"].get<std::string>());
        EXPECT_EQ(error.error.code, ErrorCode::provider);

        const ReplyText refused = reply_text(CommandReply::refused("Command " + bad + " not found"));
        EXPECT_EQ(refused.kind, CommandReply::Kind::rejected);
        EXPECT_TRUE(utf8::well_formed(refused.text));
        EXPECT_NE(refused.text.find(kFffd), std::string::npos);

        const std::string event = event_text("mcp:status", R"({"error":"ieșire: )" + bad + R"("})");
        EXPECT_TRUE(read_back(event)["payload"]["error"].get<std::string>().starts_with("ieșire: " + kFffd));
    }
}

// UTF-8 text goes out byte for byte as the transports always framed it.
TEST(ReplyText, TheFramingOfEachTransportIsKept) {
    json::Ordered call = json::Ordered::object();
    call["id"] = "c1";
    call["agent_name"] = "Ana ș </script>\u2028";
    call["summary"] = nullptr;
    EXPECT_EQ(reply_text(CommandReply::ok(call)).text, R"({"id":"c1","agent_name":"Ana ș </script>)" "\u2028" R"(","summary":null})");
    EXPECT_EQ(answer_text(7, CommandReply::ok(call)),
              R"({"id":7,"ok":true,"result":{"id":"c1","agent_name":"Ana ș </script>)" "\u2028" R"(","summary":null}})");
    EXPECT_EQ(answer_text("r-1", CommandReply::failed(AppError::make(ErrorCode::not_found, "Nu există."))),
              R"({"id":"r-1","ok":false,"error":{"code":"not_found","message":"Nu există."}})");
    EXPECT_EQ(answer_text(nullptr, CommandReply::refused("Command nope not found")),
              R"({"id":null,"ok":false,"error":"Command nope not found"})");
    EXPECT_EQ(answer_text(3, CommandReply::ok(nullptr)), R"({"id":3,"ok":true,"result":null})");
    EXPECT_EQ(event_text("data:changed", R"({"entity":"agents"})"), R"({"event":"data:changed","payload":{"entity":"agents"}})");
    EXPECT_EQ(event_text("app:ready", ""), R"({"event":"app:ready","payload":null})");
}

TEST(ReplyText, AnAnswerThatCannotBeSentIsAnInternalErrorInTheUiLanguage) {
    i18n::set_app_lang(i18n::UiLanguage::en);
    const ReplyText r = unsendable_reply();
    i18n::set_app_lang(i18n::UiLanguage::ro);
    EXPECT_EQ(r.kind, CommandReply::Kind::error);
    EXPECT_EQ(r.text, R"({"code":"internal","message":"The command's answer couldn't be sent."})");
}

}  // namespace
}  // namespace vortell::bridge
