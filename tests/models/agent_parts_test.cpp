// Language profiles, webhooks, privacy and knowledge rules, tool-server uses and after-call
// settings: the records an agent definition nests besides its stages, tools and tuning.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "models/agent_after_call.h"
#include "models/agent_json_support.h"
#include "models/agent_mcp_server.h"
#include "models/agent_privacy.h"
#include "models/agent_webhooks.h"
#include "models/language_profile.h"

namespace vortell::models {
namespace {

using testing::bad;
using testing::ok;

// The macro stands between raw strings, and adjacent literals join at compile time, so a case
// reads as one JSON text. This value already has the written key order and an explicit voice, so
// it can serve unchanged as input and as expected output.
#define TTS R"({"kind":"cloud","provider":"elevenlabs","model":"flash","voice":"v1"})"
// The null voice has to be spelled out because an absent voice is written as null, not left out.
// The first Profiles case shows it: its stt has no voice key, and the expected text contains this
// one.
#define STT R"({"kind":"local","provider":"whisper","model":"small","voice":null})"
// These are the flags written when "fields" is absent from the webhooks; recording is the one that
// starts false. They do not fill in an empty object: {"fields":{}} fails on `transcript`, because
// a "fields" object that is present must bring its own required keys.
#define FIELDS_DEFAULT \
    R"({"transcript":true,"summary":true,"extracted":true,"recording":false,"duration":true,"cost":true})"
// This is the written form of a preamble that the input left out. A preamble that is given keeps
// what it has and gains the rest, so {"mode":"silent"} comes back with an empty phrases list.
#define PREAMBLE_DEFAULT R"({"mode":"flexible","phrases":[]})"

// One fixture serves every suite below because the record type is chosen by ok<T> or bad<T> when a
// case is built, not by the fixture. That is how LanguageProfile and a vector of them can share
// one Values list.
class PartsJson : public testing::Golden {};
// The check travels inside the parameter and receives that same parameter as its argument, so this
// body needs no knowledge of the record type or of whether the case should succeed.
TEST_P(PartsJson, ReadsAndWritesBack) { GetParam().check(GetParam()); }

// Only language, tts and stt are required; the other fields fall back to empty text or an empty
// list. A null is not the same as a missing key: first_message may be left out, yet null there
// fails. The array form goes by position, so the fourth element, "Buongiorno!", lands in
// first_message. Language names must match exactly, which rules out both `ro` and `en-us`, and a
// prompt of two spaces is kept untrimmed.
INSTANTIATE_TEST_SUITE_P(
    Profiles, PartsJson,
    ::testing::Values(
        ok<LanguageProfile>(R"({"language":"en-US","tts":)" TTS R"(,"stt":{"kind":"local","provider":"whisper","model":"small"}})",
                            R"({"language":"en-US","tts":)" TTS R"(,"stt":)" STT
                            R"(,"first_message":"","goodbye_message":"","filler_phrases":[],"tool_filler_phrases":[],"prompt":""})"),
        ok<LanguageProfile>(R"({"language":"auto","tts":)" TTS R"(,"stt":)" STT R"(,"prompt":"  ","filler_phrases":["One moment…"]})",
                            R"({"language":"auto","tts":)" TTS R"(,"stt":)" STT
                            R"(,"first_message":"","goodbye_message":"","filler_phrases":["One moment…"],"tool_filler_phrases":[],"prompt":"  "})"),
        ok<LanguageProfile>(R"(["it-IT",)" TTS "," STT R"(,"Buongiorno!"])",
                            R"({"language":"it-IT","tts":)" TTS R"(,"stt":)" STT
                            R"(,"first_message":"Buongiorno!","goodbye_message":"","filler_phrases":[],"tool_filler_phrases":[],"prompt":""})"),
        bad<LanguageProfile>(R"({"language":"en-US","tts":)" TTS "}", "missing field `stt`"),
        bad<LanguageProfile>(R"({"stt":)" STT "}", "missing field `language`"),
        bad<LanguageProfile>(R"({"language":"en-US","tts":)" TTS R"(,"stt":)" STT R"(,"first_message":null})",
                             "invalid type: null, expected a string"),
        bad<LanguageProfile>(R"({"language":"en-US","tts":)" TTS R"(,"stt":)" STT R"(,"filler_phrases":null})",
                             "invalid type: null, expected a sequence"),
        bad<LanguageProfile>(R"({"language":"ro","tts":)" TTS R"(,"stt":)" STT "}",
                             "unknown variant `ro`, expected one of `ro-RO`, `en-US`, `it-IT`, `es-ES`, `auto`"),
        bad<LanguageProfile>(R"({"language":"en-us","tts":)" TTS R"(,"stt":)" STT "}",
                             "unknown variant `en-us`, expected one of `ro-RO`, `en-US`, `it-IT`, `es-ES`, `auto`"),
        // Two profiles for one language both read; the store keeps the first on save.
        ok<std::vector<LanguageProfile>>(
            R"([{"language":"en-US","tts":)" TTS R"(,"stt":)" STT R"(},{"language":"en-US","tts":)" TTS R"(,"stt":)" STT "}]",
            R"([{"language":"en-US","tts":)" TTS R"(,"stt":)" STT
            R"(,"first_message":"","goodbye_message":"","filler_phrases":[],"tool_filler_phrases":[],"prompt":""},{"language":"en-US","tts":)" TTS
            R"(,"stt":)" STT R"(,"first_message":"","goodbye_message":"","filler_phrases":[],"tool_filler_phrases":[],"prompt":""}])"),
        ok<std::vector<LanguageProfile>>("[]", "[]")));

// Reading does not tidy the URLs: "" stays distinct from null, and the {numar} placeholder passes
// through untouched. In WebhookFields the first four flags are required while duration and cost
// default to true, so an array of four is complete and an array of three fails. Missing keys are
// reported in field order: with transcript and extracted alone, both summary and recording are
// absent, and the message names `summary`.
INSTANTIATE_TEST_SUITE_P(
    Webhooks, PartsJson,
    ::testing::Values(
        ok<AgentWebhooks>("{}", R"({"pre_call_url":null,"post_call_url":null,"auth_header_ref":null,"fields":)" FIELDS_DEFAULT "}"),
        ok<AgentWebhooks>("[]", R"({"pre_call_url":null,"post_call_url":null,"auth_header_ref":null,"fields":)" FIELDS_DEFAULT "}"),
        ok<AgentWebhooks>(R"({"pre_call_url":"","post_call_url":"https://example.test/hook?n={numar}","auth_header_ref":null})",
                          R"({"pre_call_url":"","post_call_url":"https://example.test/hook?n={numar}","auth_header_ref":null,"fields":)" FIELDS_DEFAULT "}"),
        bad<AgentWebhooks>(R"({"fields":{}})", "missing field `transcript`"),
        bad<AgentWebhooks>(R"({"fields":null})", "invalid type: null, expected struct WebhookFields"),
        bad<AgentWebhooks>(R"({"pre_call_url":5})", "invalid type: integer `5`, expected a string"),
        ok<WebhookFields>(R"({"transcript":false,"summary":true,"extracted":false,"recording":true})",
                          R"({"transcript":false,"summary":true,"extracted":false,"recording":true,"duration":true,"cost":true})"),
        ok<WebhookFields>("[false,false,false,false]",
                          R"({"transcript":false,"summary":false,"extracted":false,"recording":false,"duration":true,"cost":true})"),
        ok<WebhookFields>("[true,true,true,true,false,false]",
                          R"({"transcript":true,"summary":true,"extracted":true,"recording":true,"duration":false,"cost":false})"),
        bad<WebhookFields>("[false,false,false]", "invalid length 3, expected struct WebhookFields with 6 elements"),
        bad<WebhookFields>(R"({"transcript":true,"extracted":true,"recording":true})", "missing field `summary`"),
        bad<WebhookFields>(R"({"transcript":true,"extracted":true})", "missing field `summary`"),
        bad<WebhookFields>(R"({"transcript":true,"summary":true,"extracted":true,"recording":true,"cost":null})",
                           "invalid type: null, expected a boolean")));

// For retention_days, null and 0 are two different values and both survive. A negative number is
// an invalid value for u32, while 30.5 is already the wrong type. By position, [false,30,true]
// sets record, retention_days and no_personal_data, and leaves the last two flags true.
// KnowledgeRule has no defaults, so each of its three keys is required; keys may arrive in another
// order but are written as kind, node_id, allow. One list may mix object and array rules.
INSTANTIATE_TEST_SUITE_P(
    Privacy, PartsJson,
    ::testing::Values(
        ok<AgentPrivacy>("{}", R"({"record":true,"retention_days":null,"no_personal_data":false,"dnc_detection":true,"redact_sensitive":true})"),
        ok<AgentPrivacy>(R"({"retention_days":0})", R"({"record":true,"retention_days":0,"no_personal_data":false,"dnc_detection":true,"redact_sensitive":true})"),
        ok<AgentPrivacy>(R"([false,30,true])", R"({"record":false,"retention_days":30,"no_personal_data":true,"dnc_detection":true,"redact_sensitive":true})"),
        bad<AgentPrivacy>(R"({"retention_days":-1})", "invalid value: integer `-1`, expected u32"),
        bad<AgentPrivacy>(R"({"retention_days":30.5})", "invalid type: floating point `30.5`, expected u32"),
        bad<AgentPrivacy>(R"({"record":null})", "invalid type: null, expected a boolean"),
        ok<KnowledgeRule>(R"({"allow":false,"node_id":"d1","kind":"doc"})", R"({"kind":"doc","node_id":"d1","allow":false})"),
        ok<KnowledgeRule>(R"(["folder","f1",true])", R"({"kind":"folder","node_id":"f1","allow":true})"),
        bad<KnowledgeRule>(R"({"kind":"doc","node_id":"d1"})", "missing field `allow`"),
        bad<KnowledgeRule>("{}", "missing field `kind`"),
        bad<KnowledgeRule>(R"({"kind":"doc","allow":true})", "missing field `node_id`"),
        bad<KnowledgeRule>(R"({"kind":"docs","node_id":"d1","allow":true})",
                           "unknown variant `docs`, expected one of `folder`, `doc`"),
        bad<KnowledgeRule>(R"({"kind":"doc","node_id":null,"allow":true})", "invalid type: null, expected a string"),
        // Two rules on one node both read; the store keeps the first on save.
        ok<std::vector<KnowledgeRule>>(R"([{"kind":"doc","node_id":"d1","allow":true},["doc","d1",false]])",
                                       R"([{"kind":"doc","node_id":"d1","allow":true},{"kind":"doc","node_id":"d1","allow":false}])"),
        bad<std::vector<KnowledgeRule>>(R"({"kind":"doc","node_id":"d1","allow":true})",
                                        "invalid type: map, expected a sequence"),
        bad<std::vector<KnowledgeRule>>("null", "invalid type: null, expected a sequence")));

// A tool-server entry needs just its server_id, and AfterCall needs nothing, so {} and [] both
// give its defaults. An unknown key such as "later" is skipped with its whole value, but repeating
// a known key fails. Errors inside nested entries surface with the inner message: an empty object
// in mcp_servers reports `server_id`. The array form rejects a sixth element even though the first
// five are valid.
INSTANTIATE_TEST_SUITE_P(
    ToolServersAndAfterCall, PartsJson,
    ::testing::Values(
        ok<AgentMcpServer>(R"({"server_id":"s1"})",
                           R"({"server_id":"s1","enabled":true,"allowed_tools":[],"preamble":)" PREAMBLE_DEFAULT "}"),
        ok<AgentMcpServer>(R"({"server_id":"s1","enabled":false,"allowed_tools":["a","b"],"preamble":{"mode":"silent"}})",
                           R"({"server_id":"s1","enabled":false,"allowed_tools":["a","b"],"preamble":{"mode":"silent","phrases":[]}})"),
        bad<AgentMcpServer>(R"({"enabled":true})", "missing field `server_id`"),
        bad<AgentMcpServer>(R"({"server_id":"s1","enabled":null})", "invalid type: null, expected a boolean"),
        bad<AgentMcpServer>(R"({"server_id":"s1","allowed_tools":null})", "invalid type: null, expected a sequence"),
        bad<AgentMcpServer>(R"({"server_id":"s1","preamble":"silent"})",
                            "invalid type: string \"silent\", expected struct ToolPreamble"),
        ok<AfterCall>("{}", R"({"enabled":false,"llm":null,"instructions":"","mcp_servers":[],"run_on_tests":false})"),
        ok<AfterCall>("[]", R"({"enabled":false,"llm":null,"instructions":"","mcp_servers":[],"run_on_tests":false})"),
        ok<AfterCall>(R"({"enabled":true,"llm":{"kind":"cloud","provider":"anthropic","model":"m"},"instructions":"Trimite un rezumat.","mcp_servers":[{"server_id":"crm"}],"run_on_tests":true})",
                      R"({"enabled":true,"llm":{"kind":"cloud","provider":"anthropic","model":"m","voice":null},"instructions":"Trimite un rezumat.","mcp_servers":[{"server_id":"crm","enabled":true,"allowed_tools":[],"preamble":)" PREAMBLE_DEFAULT R"(}],"run_on_tests":true})"),
        bad<AfterCall>(R"({"instructions":null})", "invalid type: null, expected a string"),
        bad<AfterCall>(R"({"mcp_servers":[{}]})", "missing field `server_id`"),
        bad<AfterCall>(R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"),
        ok<AfterCall>(R"({"enabled":true,"later":{"x":1}})",
                      R"({"enabled":true,"llm":null,"instructions":"","mcp_servers":[],"run_on_tests":false})"),
        bad<AfterCall>(R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"),
        bad<AfterCall>(R"([false,null,"",[],false,1])", "invalid length 6, expected struct AfterCall with at most 5 elements")));

// What an agent row's stored "after_call" value becomes: the present form read leniently, plus
// the tool-server rules of the older rule-based form.
TEST(AfterCallFromStored, ConvertsTheOlderRulesAndNeverFails) {
    // Each row pairs a stored value with the full text of the resulting record, so defaults and
    // key order are checked along with the converted rules. A tool rule without an "enabled" key
    // counts as enabled, which is how "send" gets into the list. When the present form does not
    // read, nothing of it is rescued: {"enabled":"yes","instructions":"x"} also loses its readable
    // instructions.
    const struct {
        // This is JSON text, so R"("on")" stands for a JSON string with its quotes, a value that
        // parses but is not an object.
        const char* stored;
        // The comparison is on exact text, so the macros pasted into it must match the writer's
        // spacing and key order.
        const char* expected;
    } cases[] = {
        // Not an object, or a present form that does not read: the default configuration.
        {R"("on")", R"({"enabled":false,"llm":null,"instructions":"","mcp_servers":[],"run_on_tests":false})"},
        {"12", R"({"enabled":false,"llm":null,"instructions":"","mcp_servers":[],"run_on_tests":false})"},
        {"null", R"({"enabled":false,"llm":null,"instructions":"","mcp_servers":[],"run_on_tests":false})"},
        {R"({"enabled":"yes","instructions":"x"})",
         R"({"enabled":false,"llm":null,"instructions":"","mcp_servers":[],"run_on_tests":false})"},
        // Two enabled rules of one server make one entry; a repeated tool adds nothing; the other
        // rules (disabled, webhook, notify, empty or non-text names, no action) are dropped.
        {R"({"enabled":true,"rules":[
            {"enabled":true,"action":{"kind":"mcp","server_id":"crm","tool":"add"}},
            {"action":{"kind":"mcp","server_id":"crm","tool":"send"}},
            {"enabled":"no","action":{"kind":"mcp","server_id":"crm","tool":"add"}},
            {"enabled":false,"action":{"kind":"mcp","server_id":"crm","tool":"off"}},
            {"action":{"kind":"webhook","url":"https://x"}},
            {"action":{"kind":"notify","title":"t"}},
            {"action":{"kind":"mcp","server_id":"","tool":"t"}},
            {"action":{"kind":"mcp","server_id":"crm","tool":5}},
            {"enabled":true}]})",
         R"({"enabled":true,"llm":null,"instructions":"","mcp_servers":[{"server_id":"crm","enabled":true,"allowed_tools":["add","send"],"preamble":)" PREAMBLE_DEFAULT R"(}],"run_on_tests":false})"},
        // A rule for a server that already has an entry (switched off) adds its tool there and
        // leaves the entry off, after the entries of the present form.
        {R"({"mcp_servers":[{"server_id":"crm","enabled":false,"allowed_tools":["a"]}],
            "rules":[{"action":{"kind":"mcp","server_id":"cal","tool":"book"}},
                     {"action":{"kind":"mcp","server_id":"crm","tool":"b"}}]})",
         R"({"enabled":false,"llm":null,"instructions":"","mcp_servers":[{"server_id":"crm","enabled":false,"allowed_tools":["a","b"],"preamble":)" PREAMBLE_DEFAULT R"(},{"server_id":"cal","enabled":true,"allowed_tools":["book"],"preamble":)" PREAMBLE_DEFAULT R"(}],"run_on_tests":false})"},
    };
    // The rows are independent, and the stored text is streamed into each failure message because
    // it is the only thing that tells them apart.
    for (const auto& c : cases) {
        auto v = json::parse(c.stored);
        // The check guards the dereference on the next line. A failed ASSERT leaves the whole
        // test, so the remaining rows would not run, whereas a failed EXPECT lets the loop go on.
        ASSERT_TRUE(v) << c.stored;
        // The result goes straight to the writer with no error to unwrap. A value that cannot be
        // read therefore shows up as the default record's text, not as a failure.
        EXPECT_EQ(json::to_text(AfterCall::from_stored(*v)), c.expected) << c.stored;
    }
}

// Both problem keys are written even when there is no problem, so the record has the same three
// keys in either state.
TEST(LanguageProfileStatus, WritesAbsentProblemsAsNull) {
    // The empty braces leave the two problems unset, which is a different state from a problem
    // with empty text.
    EXPECT_EQ(json::to_text(LanguageProfileStatus{AgentLanguage::it_it, {}, {}}),
              R"({"language":"it-IT","voice_problem":null,"stt_problem":null})");
    EXPECT_EQ(json::to_text(LanguageProfileStatus{AgentLanguage::es_es, "a", "b"}),
              R"({"language":"es-ES","voice_problem":"a","stt_problem":"b"})");
}

// Two languages meet in each sentence: the UI language decides the wording, and the agent's
// language is the one named in it. Its name is translated too, so Spanish becomes "spagnolo" in
// the Italian sentence.
TEST(LanguageProfileStatus, ProblemSentencesFollowTheUiLanguage) {
    struct Case {
        i18n::UiLanguage ui;
        AgentLanguage lang;
        const char* voice;
        const char* stt;
    };
    // All four UI languages occur, each with an agent language other than its own. The last row
    // covers auto_, which has no name of its own in these sentences: in Italian it yields
    // "rumeno", the word for Romanian.
    const Case cases[] = {
        {i18n::UiLanguage::ro, AgentLanguage::en_us, "Vocea aleasă nu vorbește engleză.",
         "Transcrierea aleasă nu recunoaște engleză."},
        {i18n::UiLanguage::en, AgentLanguage::ro_ro, "The chosen voice doesn't speak Romanian.",
         "The chosen transcription doesn't recognise Romanian."},
        {i18n::UiLanguage::it, AgentLanguage::es_es, "La voce scelta non parla spagnolo.",
         "La trascrizione scelta non riconosce spagnolo."},
        {i18n::UiLanguage::es, AgentLanguage::it_it, "La voz elegida no habla italiano.",
         "La transcripción elegida no reconoce italiano."},
        {i18n::UiLanguage::it, AgentLanguage::auto_, "La voce scelta non parla rumeno.",
         "La trascrizione scelta non riconosce rumeno."},
    };
    for (const auto& c : cases) {
        // The text functions take only the agent's language, so the UI language has to reach them
        // through this scope. It must stay alive across both calls below. Being local to the loop
        // body, it ends with each row, and the next row sets its own.
        i18n::ScopedLanguage scope(c.ui);
        EXPECT_EQ(voice_problem_text(c.lang), c.voice);
        EXPECT_EQ(stt_problem_text(c.lang), c.stt);
    }
}

// The position in the list is the expected index, so ro-RO must give 0 and auto must give 4.
// Moving an enumerator, or adding one ahead of the others, would change numbers that
// core_language_index has to keep.
TEST(AgentLanguage, DeclarationOrderIsTheCoreLanguageIndex) {
    const char* names[] = {"ro-RO", "en-US", "it-IT", "es-ES", "auto"};
    for (std::uint8_t i = 0; i < 5; ++i) {
        // The reader takes JSON text, not a bare word, so the name is wrapped in quotes first:
        // ro-RO is passed as "ro-RO" with its quotation marks.
        auto lang = json::from_text<AgentLanguage>(fmt::format("\"{}\"", names[i]));
        ASSERT_TRUE(lang);
        EXPECT_EQ(core_language_index(*lang), i);
        // The same quoted name must come back out, which ties reading, index and writing to one
        // spelling per language.
        EXPECT_EQ(json::to_text(*lang), fmt::format("\"{}\"", names[i]));
    }
}

// The account name is the agent's id between two fixed parts, so agents with different ids get
// different accounts. The exact text is pinned because a lookup under a changed name would not
// match an entry saved under the old one.
TEST(AgentWebhooks, AuthAccountNamesTheAgent) {
    EXPECT_EQ(webhook_auth_account("0b9f"), "agent:0b9f:webhook_auth");
}

}  // namespace
}  // namespace vortell::models
