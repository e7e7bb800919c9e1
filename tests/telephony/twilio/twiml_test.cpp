// The TwiML documents: exact texts, the escape rules, and xmllint accepting every document even
// when the inserted texts are hostile.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/audio/audio_support.h"
#include "telephony/twilio/twiml.h"

namespace vortell::telephony::twilio {
namespace {

namespace audio_test = engine::audio::test;

TEST(Twiml, EscapeKeepsOnlyWhatXmlAllows) {
    // All five characters XML reserves are replaced, both quote kinds included, because the same
    // function serves attribute values as well as element text.
    EXPECT_EQ(twiml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(twiml_escape("tab\there\fform\x01"), "tab\thereform") << "tab stays, form feed and SOH go";
    // CR, LF and the multi-byte UTF-8 letter pass unchanged, so the filter may drop forbidden
    // control bytes but must not touch bytes above 0x7F.
    EXPECT_EQ(twiml_escape("line\r\nnext ț"), "line\r\nnext ț");
}

TEST(Twiml, DocumentsAreExact) {
    // Whole documents are compared, so parameter order and the closing Hangup count too. Twilio
    // runs the verb after Connect once the stream ends, which is how the call gets closed.
    EXPECT_EQ(twiml_connect_stream("wss://pub.example/twilio/stream", {{"token", "t1"}, {"call_id", "Ab3"}}),
              R"(<?xml version="1.0" encoding="UTF-8"?><Response><Connect><Stream url="wss://pub.example/twilio/stream">)"
              R"(<Parameter name="token" value="t1"/><Parameter name="call_id" value="Ab3"/></Stream></Connect>)"
              R"(<Hangup/></Response>)");
    EXPECT_EQ(twiml_dial("+40 & 7"),
              R"(<?xml version="1.0" encoding="UTF-8"?><Response><Dial>+40 &amp; 7</Dial></Response>)");
    EXPECT_EQ(twiml_reject(), R"(<?xml version="1.0" encoding="UTF-8"?><Response><Reject reason="busy"/></Response>)");
    EXPECT_EQ(kXmlDeclaration.size(), 38u);
}

TEST(Twiml, XmllintAcceptsEveryDocument) {
    ASSERT_TRUE(audio_test::have("xmllint")) << "run scripts/bootstrap (libxml2-utils)";
    // Closes the attribute and the element, adds a verb of its own, then leaves a quote open. The
    // bare ampersand and the byte 0x02 would each make the document malformed if copied as they
    // are.
    const std::string hostile = "\"/><Play>http://x</Play><x a='&\x02\t";
    const std::vector<std::string> docs{
        twiml_connect_stream("wss://pub.example/twilio/stream", {{"token", "0123abc"}, {"call_id", "Ab3xYz09"}}),
        twiml_connect_stream(hostile, {{hostile, hostile}}),
        twiml_dial("+40700000999"),
        twiml_dial(hostile),
        twiml_reject(),
    };
    // Response, Connect, Stream, one Parameter each, Hangup; Response and its one verb.
    const std::vector<std::string> expected{"6", "5", "2", "2", "2"};
    audio_test::TempDir dir;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto file = dir.path() / ("doc" + std::to_string(i) + ".xml");
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before xmllint opens it.
        std::ofstream(file) << docs[i];
        bool ok = false;
        // Counting the elements proves the structure survived: the hostile text stayed text.
        const std::string elements = audio_test::run("xmllint --xpath 'count(//*)' " + file.string() + " 2>&1", &ok);
        EXPECT_TRUE(ok) << docs[i] << "\n" << elements;
        // xmllint's error output is merged into the same string, so a warning also breaks this
        // match. The injected Play would raise the second count above 5 if it became an element.
        EXPECT_EQ(elements, expected[i] + "\n") << docs[i];
    }
}

}  // namespace
}  // namespace vortell::telephony::twilio
