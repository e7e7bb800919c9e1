// HTTP tool requests: encoded placeholders, query and body by method, headers with secrets from
// the vault, the refusals for arguments that would climb the tool's path, the scrubbing of secret
// values, and the text utilities around tools.
#include "engine/tools/http_tool.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "secrets/accounts.h"
#include "secrets/memory_backend.h"

namespace vortell::engine::tools {
namespace {

using models::HttpMethod;
using models::ToolDef;
using models::ToolHeader;

// Built from escapes, while the scrub test spells its bullets out. A secret header holding this
// form makes prepare_request look the real value up in the vault; a secret header with any other
// text is sent as typed.
const std::string kMasked = "\u2022\u2022\u2022\u2022cret";  // the masked form the agent record keeps

// The backend is declared before the vault because members initialise in declaration order and the
// vault is built from it. Keeping the pointer lets a test inject faults underneath a vault that
// already exists.
struct Fixture {
    std::shared_ptr<secrets::MemoryBackend> backend = std::make_shared<secrets::MemoryBackend>();
    secrets::Secrets vault{backend};
};

// The id is fixed at "t1", and the vault accounts used below are keyed by it: a test that stores a
// secret must use the same id, or the header lookup finds nothing.
ToolDef tool(HttpMethod method, std::string url, std::vector<ToolHeader> headers = {}) {
    ToolDef t;
    t.id = "t1";
    t.name = "crm";
    t.method = method;
    t.url = std::move(url);
    t.headers = std::move(headers);
    return t;
}

// For cases that must succeed. ADD_FAILURE only records the refusal and its English text; std::get
// then throws on the wrong alternative, which ends the test instead of letting it go on with an
// empty request.
PreparedRequest prepared(const ToolDef& t, std::string_view args, const secrets::Secrets& vault,
                         std::optional<std::string> agent_id = "a1") {
    auto r = prepare_request(t, args, agent_id, vault);
    if (auto* msg = std::get_if<i18n::Phrase>(&r)) ADD_FAILURE() << "refused: " << msg->in(i18n::UiLanguage::en);
    return std::get<PreparedRequest>(std::move(r));
}

// The mirror of prepared(): it expects a refusal and returns its text in the language asked for.
// As the expectations below show, 0 is Romanian, 1 English and 3 Spanish. An unexpected success
// records the URL and returns an empty string, so the caller's comparison fails too.
std::string refused(const ToolDef& t, std::string_view args, const secrets::Secrets& vault, std::uint8_t lang = 1,
                    std::optional<std::string> agent_id = "a1") {
    auto r = prepare_request(t, args, agent_id, vault);
    if (std::holds_alternative<PreparedRequest>(r)) {
        ADD_FAILURE() << "prepared " << std::get<PreparedRequest>(r).url;
        return {};
    }
    return std::get<i18n::Phrase>(r).in(static_cast<i18n::UiLanguage>(lang));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each argument goes to exactly one place: into the address if a placeholder names it, otherwise
// into the query or the body. Listing the query and body in every case is what catches an argument
// sent twice.
TEST(PrepareRequest, PlaceholdersAreEncodedAndNotSentAgain) {
    Fixture f;
    struct Case {
        HttpMethod method;
        const char* url;
        const char* args;
        const char* expected_url;
        Pairs query;
        std::optional<json::Value> body;
    };
    // Values are percent-encoded byte by byte in UTF-8, so "ș" becomes %C8%99, and a space becomes
    // %20 rather than a plus. Null fills in as nothing, hence the double slash in the second case,
    // and an object goes in as compact JSON. Spaces around the configured URL are trimmed. Blank
    // arguments count as an empty object, which gives PUT a body of {} but leaves GET with no body
    // at all.
    const Case cases[] = {
        {HttpMethod::get, " https://crm.example/clients/{phone} ", R"({"phone":"+40 721 000 000"})",
         "https://crm.example/clients/%2B40%20721%20000%20000", {}, std::nullopt},
        {HttpMethod::get, "https://x/{n}/{b}/{z}/{o}", R"({"n":12,"b":true,"z":null,"o":{"k":[1,"ș"]}})",
         "https://x/12/true//%7B%22k%22%3A%5B1%2C%22%C8%99%22%5D%7D", {}, std::nullopt},
        {HttpMethod::get, "https://x/{s}", R"({"s":"ș-._~ /?#@:"})", "https://x/%C8%99-._~%20%2F%3F%23%40%3A", {},
         std::nullopt},
        // Every occurrence is filled; a placeholder without an argument stays as written.
        {HttpMethod::get, "https://x/{id}/{id}?q={other}", R"({"id":"7"})", "https://x/7/7?q={other}", {},
         std::nullopt},
        // Remaining arguments: the query of GET and DELETE in key order, the body of the others.
        {HttpMethod::get, "https://x/items", R"({"b":"x","a":1})", "https://x/items", {{"a", "1"}, {"b", "x"}},
         std::nullopt},
        {HttpMethod::del, "https://x/items", R"({"a":[1,2]})", "https://x/items", {{"a", "[1,2]"}}, std::nullopt},
        {HttpMethod::post, "https://x/items", R"({"b":"x","a":1})", "https://x/items", {},
         json::Value{{"a", 1}, {"b", "x"}}},
        {HttpMethod::patch, "https://x/items/{id}", R"({"id":"9"})", "https://x/items/9", {}, json::Value::object()},
        {HttpMethod::put, "https://x/items", "  \n ", "https://x/items", {}, json::Value::object()},
        {HttpMethod::get, "https://x/items", "", "https://x/items", {}, std::nullopt},
        // Dots that are only part of a segment, or that the owner wrote, are fine.
        {HttpMethod::get, "https://x/files/{name}", R"({"name":"report.v2.pdf"})", "https://x/files/report.v2.pdf", {},
         std::nullopt},
        {HttpMethod::get, "https://x/a/../{id}", R"({"id":"3"})", "https://x/a/../3", {}, std::nullopt},
        {HttpMethod::get, "https://x/search?q={q}", R"({"q":".."})", "https://x/search?q=..", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto req = prepared(tool(c.method, c.url), c.args, f.vault);
        EXPECT_EQ(req.method, c.method) << c.url;
        EXPECT_EQ(req.url, c.expected_url) << c.url;
        EXPECT_EQ(req.query, c.query) << c.url;
        EXPECT_EQ(req.body, c.body) << c.url;
    }
}

// An argument may fill a piece of the address, but never with dots alone: "/clients/.." would
// climb out of the tool's path, "https://{host}/" with "." would not name the tool's host.
TEST(PrepareRequest, DotOnlySegmentsFromArgumentsAreRefused) {
    // The rule looks at the whole segment after filling, not at the argument alone. ".{a}" with
    // "." gives "..", and ".{a}." with an empty argument gives ".." as well, so even an empty
    // value can be refused. A written "%2e" counts as a dot.
    Fixture f;
    struct Case {
        const char* url;
        const char* args;
        const char* culprit;
    };
    // The culprit is the argument named in the message. For "{a}{b}" filled with two dots neither
    // is dots-only trouble without the other, and the message names "a". In the last case "a" is
    // harmless in its own segment, so "b" is named.
    const Case cases[] = {
        {"https://crm.example/clients/{id}/notes", R"({"id":".."})", "id"},
        {"https://crm.example/clients/{id}", R"({"id":"."})", "id"},
        {"https://crm.example/clients/{id}", R"({"id":"..."})", "id"},
        {"https://{host}/v1", R"({"host":".."})", "host"},
        {"https://x/v1/{a}{b}", R"({"a":".","b":"."})", "a"},
        {"https://x/v1/.{a}", R"({"a":"."})", "a"},
        {"https://x/v1/.{a}.", R"({"a":""})", "a"},
        {"https://x/v1/%2e{a}", R"({"a":"."})", "a"},
        {"https://x/v1/{a}/{b}", R"({"a":"ok","b":".."})", "b"},
    };
    for (const auto& c : cases) {
        // The text is compared whole, so a case also fails if the right refusal blames the wrong
        // argument.
        EXPECT_EQ(refused(tool(HttpMethod::get, c.url), c.args, f.vault),
                  fmt::format("The argument \"{}\" can't turn a part of the tool's address into dots only (\".\" or "
                              "\"..\").",
                              c.culprit))
            << c.url << " " << c.args;
    }
}

TEST(PrepareRequest, ArgumentsThatAreNotAnObject) {
    Fixture f;
    // The URL has no placeholders and the tool no headers, so the arguments are the only thing
    // left to refuse.
    const auto t = tool(HttpMethod::post, "https://x");
    // Text that doesn't parse and JSON of the wrong type get different messages; a number, an
    // array and a string all count as the wrong type.
    EXPECT_EQ(refused(t, "{oops", f.vault), "The tool arguments aren't valid JSON.");
    EXPECT_EQ(refused(t, "42", f.vault), "The tool arguments must be a JSON object.");
    EXPECT_EQ(refused(t, "[]", f.vault, 0), "Argumentele instrumentului trebuie să fie un obiect JSON.");
    EXPECT_EQ(refused(t, "\"x\"", f.vault, 3), "Los argumentos de la herramienta deben ser un objeto JSON.");
}

TEST(PrepareRequest, HeadersAndSecretsFromTheVault) {
    Fixture f;
    // The account is made of the agent id, the tool id and the header name without surrounding
    // spaces. "a1" and "t1" must match the defaults of prepared() and tool(), otherwise the lookup
    // below would miss.
    ASSERT_TRUE(f.vault.set(secrets::tool_header_account("a1", "t1", "X-Api-Key"), "s3cr3t-value").has_value());
    // The first name is padded on purpose: it has to be trimmed before the vault lookup as well as
    // before sending.
    const auto t = tool(HttpMethod::get, "https://x",
                        {{" X-Api-Key ", kMasked, true},
                         {"X-Plain", " kept as is ", false},
                         {"X-Empty", "", false},
                         {"   ", "nameless", false},
                         {"X-Unmasked", "Bearer typed-in", true}});
    const auto req = prepared(t, "{}", f.vault);
    // Five headers go in and three come out, in their original order. The one with an empty value
    // and the one with a blank name are dropped. Names are trimmed but values aren't, so " kept as
    // is " keeps its spaces. The secret flag travels along because scrub() relies on it.
    const std::vector<RequestHeader> expected = {
        {"X-Api-Key", "s3cr3t-value", true}, {"X-Plain", " kept as is ", false}, {"X-Unmasked", "Bearer typed-in", true}};
    EXPECT_EQ(req.headers, expected);
}

TEST(PrepareRequest, SecretHeaderFailures) {
    Fixture f;
    // The mask stands in the tool, but nothing is stored in this fixture's vault, so the lookup
    // can't succeed.
    const auto t = tool(HttpMethod::get, "https://x", {{"Authorization", kMasked, true}});
    // Not saved yet: no agent id, so no vault account.
    EXPECT_EQ(refused(t, "{}", f.vault, 1, std::nullopt), "The secret header \"Authorization\" isn't saved yet.");
    EXPECT_EQ(refused(t, "{}", f.vault, 0, std::nullopt), "Headerul secret „Authorization” nu este salvat încă.");
    // Saved, but the vault lost it.
    EXPECT_EQ(refused(t, "{}", f.vault), "The secret value of header \"Authorization\" is missing. Save the tool again.");
    // The vault cannot be read: its own message, and no secret in it.
    Fixture locked;
    // The fault answers every backend operation with an error, whatever the key. It is set on a
    // fixture of its own, so the "missing" case above keeps meaning an absent value rather than an
    // unreadable one.
    locked.backend->set_fault([](secrets::MemoryBackend::Op, std::string_view) {
        return std::optional<AppError>(AppError::make(ErrorCode::secrets, "keyring locked"));
    });
    EXPECT_EQ(refused(t, "{}", locked.vault), "keyring locked");
}

TEST(PreparedRequest, ScrubHidesSecretValuesInAnswers) {
    PreparedRequest req;
    // The headers are set directly, without a vault, since scrub() needs only their values and
    // secret flags.
    req.headers = {{"Authorization", "Bearer abcdefgh12345", true},
                   {"X-Key", "k-999-zz", true},
                   {"X-Trace", "visible-trace", false}};
    // A value is hidden both whole and without its scheme: "Bearer abcdefgh12345" becomes one
    // mark, and the bare token after it is hidden too, as an answer may echo only that part. The
    // header that isn't secret stays readable.
    EXPECT_EQ(req.scrub("echo: Bearer abcdefgh12345 / token abcdefgh12345 / k-999-zz / visible-trace"),
              "echo: •••• / token •••• / •••• / visible-trace");
    EXPECT_EQ(PreparedRequest{}.scrub("nothing secret"), "nothing secret");
}

TEST(ValueToString, PlainTextOfJson) {
    // Null gives empty text and a string gives its contents without quotes or escapes. Other
    // values give their JSON form, with object keys sorted, so {"b":1,"a":"x"} comes out with "a"
    // first.
    EXPECT_EQ(value_to_string(json::Value()), "");
    EXPECT_EQ(value_to_string(json::Value("a \"b\"")), "a \"b\"");
    EXPECT_EQ(value_to_string(json::Value(12)), "12");
    EXPECT_EQ(value_to_string(json::Value(1.5)), "1.5");
    EXPECT_EQ(value_to_string(json::Value(false)), "false");
    EXPECT_EQ(value_to_string(json::Value{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
}

TEST(ArgStr, NonBlankStringArgumentsOnly) {
    struct Case {
        const char* args;
        const char* key;
        std::optional<std::string> value;
    };
    // Blankness only decides whether there is a value; the value itself comes back untrimmed, as
    // the first case shows. A number isn't converted to text.
    const Case cases[] = {
        {R"({"motiv":"  spune  "})", "motiv", "  spune  "},
        {R"({"motiv":"   "})", "motiv", std::nullopt},
        {R"({"motiv":3})", "motiv", std::nullopt},
        {R"({"alt":"x"})", "motiv", std::nullopt},
        {R"(["motiv"])", "motiv", std::nullopt},
        {"not json", "motiv", std::nullopt},
        {"", "motiv", std::nullopt},
    };
    // Malformed or empty arguments give nullopt just like a missing key, so a caller can't tell
    // these apart and needs no error handling.
    for (const auto& c : cases) EXPECT_EQ(arg_str(c.args, c.key), c.value) << c.args;
}

TEST(Truncate, CountsCharactersAndAddsTheMark) {
    const std::string a4000(4000, 'a');
    // Exactly at the limit the text is returned unchanged; one character more brings the mark.
    EXPECT_EQ(truncate(a4000, 4000, 1), a4000);
    EXPECT_EQ(truncate(a4000 + "b", 4000, 1), a4000 + "… (truncated)");
    // "ășț" is three characters but six bytes in UTF-8, so a limit counted in bytes would cut it
    // here, possibly in the middle of a letter.
    EXPECT_EQ(truncate("ășț", 3, 0), "ășț");
    EXPECT_EQ(truncate("ășțî", 3, 0), "ășț… (trunchiat)");
    // The mark comes on top of the limit: two characters are kept and the suffix is added after
    // them. With a limit of 0 only the mark remains.
    EXPECT_EQ(truncate("abcd", 2, 2), "ab… (troncato)");
    EXPECT_EQ(truncate("abcd", 0, 3), "… (truncado)");
}

}  // namespace
}  // namespace vortell::engine::tools
