// The tool-server store: checking configurations, secrets kept only in the vault across saves,
// edits and connections, the rule against credentials in the clear, and the rows with their
// agents.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "db/agents.h"
#include "mcp/confirmed.h"
#include "mcp/store.h"
#include "mcp/url.h"
#include "mcp_support.h"

namespace vortell::mcp::store {
namespace {

using test::StoreFixture;

// Baseline configuration that normalize accepts as it stands. The transport is left at its
// default, which the saved JSON shows as "http", so a test that changes one field can put a
// refusal down to that field.
McpServerConfig http_server(std::string url = "https://tools.example.com/mcp") {
    McpServerConfig c;
    c.name = "Files";
    c.url = std::move(url);
    return c;
}

// The url stays empty here: the address rules apply to the http transports, while stdio requires a
// command instead.
McpServerConfig stdio_server() {
    McpServerConfig c;
    c.name = "Local";
    c.transport = McpTransport::stdio;
    c.command = "npx";
    return c;
}

// ---- normalize ----------------------------------------------------------------------------------

TEST(Normalize, RefusesWithTheOwnersMessage) {
    // The expected messages are the English ones; without this scope the comparison would depend
    // on whichever interface language is in force.
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
    struct Case {
        const char* name;
        // Receives a fresh http_server() by reference, so cases do not affect one another. The
        // case about a missing command therefore has to switch the transport to stdio itself.
        std::function<void(McpServerConfig&)> edit;
        ErrorCode code;
        const char* message;
    };
    // Lengths count characters, not bytes. Names are trimmed before they are compared: " KEY"
    // collides with "KEY". Header names also ignore case, and the message quotes the later
    // spelling, so "X-Key" followed by "x-key" reports "x-key".
    const Case cases[] = {
        {"blank name", [](auto& c) { c.name = " \t "; }, ErrorCode::invalid_input, "The MCP server needs a name."},
        {"61 characters", [](auto& c) { c.name = std::string(60, 'a') + "ă"; }, ErrorCode::invalid_input,
         "The server name can be at most 60 characters long."},
        {"ftp", [](auto& c) { c.url = "ftp://x.example/"; }, ErrorCode::invalid_input,
         "The MCP server address must start with http:// or https://."},
        {"no scheme", [](auto& c) { c.url = "tools.example.com/mcp"; }, ErrorCode::invalid_input,
         "The MCP server address must start with http:// or https://."},
        {"empty address", [](auto& c) { c.url = ""; }, ErrorCode::invalid_input,
         "The MCP server address must start with http:// or https://."},
        {"no host", [](auto& c) { c.url = "https://:443/mcp"; }, ErrorCode::invalid_input,
         "The MCP server address must start with http:// or https://."},
        {"no command", [](auto& c) { c.transport = McpTransport::stdio; c.command = " "; }, ErrorCode::invalid_input,
         "Enter the command that starts the server (e.g. npx)."},
        {"bearer without token", [](auto& c) { c.auth = McpAuthKind::bearer; c.bearer_token = " "; },
         ErrorCode::invalid_input, "Enter the Bearer token."},
        {"oauth", [](auto& c) { c.auth = McpAuthKind::oauth; }, ErrorCode::coming_soon,
         "OAuth authentication for MCP is coming soon. Use a Bearer token or headers."},
        {"header name with a blank", [](auto& c) { c.headers = {{" X Key ", "v", false}}; }, ErrorCode::invalid_input,
         "The header name “X Key” isn't valid."},
        {"empty header name", [](auto& c) { c.headers = {{"  ", "v", false}}; }, ErrorCode::invalid_input,
         "The header name “” isn't valid."},
        {"header twice in another case", [](auto& c) { c.headers = {{"X-Key", "1", false}, {"x-key", "2", false}}; },
         ErrorCode::invalid_input, "The header “x-key” appears twice."},
        {"authorization beside a bearer token",
         [](auto& c) { c.auth = McpAuthKind::bearer; c.bearer_token = "t0ken-value"; c.headers = {{"AUTHORIZATION", "x", false}}; },
         ErrorCode::invalid_input, "With a Bearer token, don't also add an Authorization header."},
        {"variable starting with a digit", [](auto& c) { c.env = {{"1KEY", "v", false}}; }, ErrorCode::invalid_input,
         "The environment variable name “1KEY” isn't valid."},
        {"variable with a hyphen", [](auto& c) { c.env = {{"MY-KEY", "v", false}}; }, ErrorCode::invalid_input,
         "The environment variable name “MY-KEY” isn't valid."},
        {"variable with a letter outside ASCII", [](auto& c) { c.env = {{"CHEIE_Ș", "v", false}}; },
         ErrorCode::invalid_input, "The environment variable name “CHEIE_Ș” isn't valid."},
        {"variable twice", [](auto& c) { c.env = {{"KEY", "1", false}, {" KEY", "2", false}}; }, ErrorCode::invalid_input,
         "The variable “KEY” appears twice."},
    };
    for (const auto& c : cases) {
        auto config = http_server();
        c.edit(config);
        const auto r = normalize(config);
        // ASSERT leaves the test at once, which matters because the next lines read r.error(),
        // valid only when normalize has failed.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
}

TEST(Normalize, TidiesWhatItAccepts) {
    // The scheme is recognised in any case, and the address is only trimmed: the capitals in the
    // scheme and host are still there in the result.
    auto c = http_server("  HTTPS://Tools.Example.com/mcp  ");
    // 57 letters plus three two-byte letters are 60 characters but 63 bytes, so this name passes
    // only if the limit counts characters after trimming.
    c.name = "  " + std::string(57, 'a') + "șțî  ";
    // A blank working directory becomes no value at all, not an empty path.
    c.cwd = "   ";
    c.headers = {{" X-Key ", " v ", false}, {"Authorization", "Basic x", true}};
    c.auth = McpAuthKind::headers;
    // Authentication here is by headers, so the token is emptied; otherwise an unused credential
    // would travel on with the configuration.
    c.bearer_token = "typed but unused";
    // Environment names are case-sensitive, unlike header names: "KEY" and "key" are two
    // variables. A leading underscore is allowed, a leading digit is not.
    c.env = {{"_a1", "x", false}, {"KEY", "1", false}, {"key", "2", false}};
    c.command = " node ";
    const auto n = normalize(c);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(n->name, std::string(57, 'a') + "șțî");
    EXPECT_EQ(n->url, "HTTPS://Tools.Example.com/mcp");
    EXPECT_FALSE(n->cwd);
    EXPECT_EQ(n->headers[0], (McpKeyValue{"X-Key", " v ", false}));  // values stay as typed
    EXPECT_EQ(n->bearer_token, "");
    EXPECT_EQ(n->command, "node");  // kept, trimmed, though http does not use it
    EXPECT_EQ(n->env.size(), 3u);

    // Timeouts outside 1000 to 120000 are moved to the nearer bound instead of refused: 999
    // becomes 1000, 500000 becomes 120000, and both bounds themselves are kept.
    const std::pair<std::uint32_t, std::uint32_t> limits[] = {{0, 1000},        {999, 1000},       {1000, 1000},
                                                              {8000, 8000},     {120000, 120000}, {500000, 120000}};
    for (const auto& [given, kept] : limits) {
        auto t = http_server();
        t.timeout_ms = given;
        EXPECT_EQ(normalize(t)->timeout_ms, kept) << given;
    }
    // A local server keeps an address it does not use; an Authorization header is fine without
    // a bearer token.
    auto s = stdio_server();
    s.url = "whatever";
    s.headers = {{"Authorization", "x", false}};
    // "whatever" has no scheme and would be refused for an http server; under stdio the address is
    // not checked.
    EXPECT_EQ(normalize(s)->url, "whatever");
}

// A credential goes over https, or over http only to this computer.
TEST(Normalize, CredentialsAreNotSentInTheClearToAnotherComputer) {
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
    struct Case {
        const char* url;
        std::function<void(McpServerConfig&)> auth;
        bool accepted;
    };
    const auto bearer = [](McpServerConfig& c) { c.auth = McpAuthKind::bearer; c.bearer_token = "secret-token-1"; };
    const auto secret_header = [](McpServerConfig& c) { c.headers = {{"X-Api-Key", "k-123456789", true}}; };
    const auto plain_header = [](McpServerConfig& c) { c.headers = {{"X-Client", "vortell", false}}; };
    // The header is not marked secret, yet it counts as a credential because the chosen
    // authentication is by headers.
    const auto header_auth = [](McpServerConfig& c) {
        c.auth = McpAuthKind::headers;
        c.headers = {{"X-Api-Key", "k-1", false}};
    };
    // The name alone makes this a credential, in any case of letters, although the header is not
    // marked secret and no authentication kind is set.
    const auto authorization = [](McpServerConfig& c) { c.headers = {{"authorization", "Basic abc", false}}; };
    // A header marked secret but empty carries nothing to protect, so plain http is still
    // accepted.
    const auto empty_secret = [](McpServerConfig& c) { c.headers = {{"X-Api-Key", "", true}}; };
    const Case cases[] = {
        {"https://tools.example.com/mcp", bearer, true},
        {"http://tools.example.com/mcp", bearer, false},
        {"http://192.168.1.5:3000/mcp", secret_header, false},
        {"http://tools.example.com/mcp", header_auth, false},
        {"http://tools.example.com/mcp", authorization, false},
        {"http://tools.example.com/mcp", plain_header, true},
        {"http://tools.example.com/mcp", empty_secret, true},
        {"http://127.0.0.1:8931/mcp", bearer, true},
        {"http://127.3.2.1/mcp", secret_header, true},
        {"http://localhost:3000/sse", header_auth, true},
        {"http://[::1]:3000/mcp", bearer, true},
        {"http://2130706433/mcp", bearer, true},  // 127.0.0.1 written as one number
        {"http://localhost.example.com/mcp", bearer, false},
        {"http://127.0.0.1.example.com/mcp", bearer, false},
    };
    for (const auto& c : cases) {
        auto config = http_server(c.url);
        c.auth(config);
        const auto r = normalize(config);
        EXPECT_EQ(r.has_value(), c.accepted) << c.url;
        // The error is read only for a refusal that was expected; an accepted configuration has no
        // error to look at, and an unexpected refusal has already failed above.
        if (!r && !c.accepted) {
            EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
            EXPECT_EQ(r.error().message,
                      "Tokens and secret headers are sent only over https:// (over http:// only to this computer). "
                      "Use the server's https:// address.");
        }
    }
    // The same rule holds for the SSE transport and whatever the stored configuration says.
    auto sse = http_server("http://tools.example.com/sse");
    sse.transport = McpTransport::sse;
    bearer(sse);
    EXPECT_FALSE(normalize(sse));
    secrets::Secrets vault{std::make_shared<secrets::MemoryBackend>()};
    // resolve gets the very configuration normalize has just refused and applies the rule again,
    // so a stored row that never passed normalize still cannot send its token in the clear.
    const auto resolved = resolve(vault, "s1", sse);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().code, ErrorCode::invalid_input);
}

// ---- secrets ----------------------------------------------------------------------------------

class Secrets : public StoreFixture {
protected:
    // The whole database as bytes (the file and its write-ahead log).
    std::string database_bytes() {
        // With write-ahead logging, recent writes can sit in the "-wal" file until a checkpoint,
        // so a search of the main file alone could miss a leaked secret. A file that does not
        // exist simply adds no bytes.
        std::string out;
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream f(dir.file("vortell.sqlite").string() + suffix, std::ios::binary);
            out.append(std::istreambuf_iterator<char>(f), {});
        }
        return out;
    }
    // Saves as the save command does: normalize, persist, write.
    ServerRow save(const std::string& id, McpServerConfig config, bool fresh) {
        // Normalizing comes first because vault accounts are built from the trimmed names: "
        // X-Api-Key " must end up under "x-api-key".
        config = MCP_OK(normalize(std::move(config)));
        std::optional<ServerRow> previous;
        // The old row has to be read before the update overwrites it: its masks are what let
        // persist_secrets match a renamed entry to the secret it had.
        if (!fresh) previous = MCP_OK(get(*db, id));
        // Changes config in place: typed secrets move to the vault and masks take their place. It
        // must run before the row is written, or the database would receive the secrets in the
        // clear. A new server passes null, as it has no earlier configuration.
        MCP_OK(persist_secrets(vault, id, previous ? &previous->config : nullptr, config));
        return fresh ? MCP_OK(insert(*db, id, config)) : MCP_OK(update_config(*db, id, config));
    }
    // An account without an entry gives an empty optional, which is how the tests check that a
    // secret has been deleted.
    std::optional<std::string> in_vault(const std::string& account) { return MCP_OK(vault.get(account)); }
};

TEST_F(Secrets, SecretsLiveOnlyInTheVaultAndComeBackWhenResolved) {
    auto c = http_server();
    c.auth = McpAuthKind::bearer;
    // Pasted with blanks, curly quotes and the word Bearer. Saving only trims the blanks; the
    // quotes and the prefix stay in the vault and are removed when the token is resolved.
    c.bearer_token = "  “Bearer tok-ABCDEFGH-1234”  ";
    c.headers = {{" X-Api-Key ", "key-SECRET-000005678", true}, {"X-Client", "vortell", false}, {"X-Empty", "", false}};
    const auto row = save("s1", c, true);

    // The mask is four dots and the last four characters, not bytes, of the trimmed text. The
    // closing curly quote is one of them, hence "234”".
    EXPECT_EQ(row.config.bearer_token, "••••234”");
    EXPECT_EQ(row.config.headers[0].value, "••••5678");
    EXPECT_EQ(row.config.headers[1].value, "vortell");
    const std::string stored = column("s1", "config");
    EXPECT_EQ(stored.find("tok-ABCDEFGH"), std::string::npos);
    EXPECT_EQ(stored.find("key-SECRET"), std::string::npos);
    // Pins the key order of the stored JSON, not just its content.
    EXPECT_TRUE(stored.starts_with(R"({"name":"Files","transport":"http",)")) << stored;
    // Searching the raw files also finds copies outside the config column, such as an earlier
    // version of the row or one still in the log.
    const std::string bytes = database_bytes();
    EXPECT_EQ(bytes.find("key-SECRET-000005678"), std::string::npos);
    EXPECT_EQ(bytes.find("tok-ABCDEFGH"), std::string::npos);
    // Accounts read mcp:<id>:header:<name>, with the header name in lower case, so changing only
    // its capitals leads to the same entry. Environment names keep their case.
    EXPECT_EQ(in_vault("mcp:s1:header:x-api-key"), "key-SECRET-000005678");
    EXPECT_EQ(in_vault("mcp:s1:bearer"), "“Bearer tok-ABCDEFGH-1234”");

    const auto r = MCP_OK(resolve(vault, "s1", MCP_OK(get(*db, "s1")).config));
    // clean_token's work shows here: “Bearer tok-ABCDEFGH-1234” from the vault comes out without
    // quotes and prefix.
    EXPECT_EQ(r.bearer_token, "tok-ABCDEFGH-1234");
    // Headers keep their order and the spelling of their names. X-Empty is left out because its
    // value is empty.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Api-Key", "key-SECRET-000005678"},
                                                                           {"X-Client", "vortell"}}));
    EXPECT_TRUE(r.env.empty());

    // Saved again unchanged, the masks keep the secrets; the fingerprint stays.
    const auto again = save("s1", MCP_OK(get(*db, "s1")).config, false);
    EXPECT_EQ(again.config, row.config);
    // The fingerprint is taken from resolved values, so it also proves that the masks led back to
    // the same secrets.
    EXPECT_EQ(fingerprint(MCP_OK(resolve(vault, "s1", again.config)), 8000), fingerprint(r, 8000));

    // Turning auth off deletes the stored token.
    auto none = again.config;
    // The token field still holds its mask at this point. normalize empties it because no
    // authentication is chosen, and persist_secrets then removes the vault entry.
    none.auth = McpAuthKind::none;
    EXPECT_EQ(save("s1", none, false).config.bearer_token, "");
    EXPECT_FALSE(in_vault("mcp:s1:bearer"));

    // The configuration is passed along because its entries name the accounts to delete, so it has
    // to be read while the row still exists.
    MCP_OK(delete_secrets(vault, "s1", MCP_OK(get(*db, "s1")).config));
    EXPECT_FALSE(in_vault("mcp:s1:header:x-api-key"));
}

TEST_F(Secrets, EditsMoveAndDropSecrets) {
    auto c = stdio_server();
    // Three kinds of secret: 20 characters, long enough for the mask to show an ending; 7
    // characters, of which the mask shows nothing; and only blanks, which count as empty and get
    // no mask.
    c.env = {{"API_KEY", "abcdefghijklmnopqrst", true}, {"SHORT", "1234567", true}, {"BLANK", "  ", true}};
    auto row = save("s1", c, true);
    EXPECT_EQ(row.config.env[0].value, "••••qrst");
    EXPECT_EQ(row.config.env[1].value, "••••");
    EXPECT_EQ(row.config.env[2].value, "");
    EXPECT_EQ(in_vault("mcp:s1:env:API_KEY"), "abcdefghijklmnopqrst");

    // Renamed with its mask kept: the secret follows to the new account.
    auto renamed = row.config;
    // The value is still "••••qrst". No old entry is called TOKEN, so the secret is found through
    // that mask, which belonged to API_KEY.
    renamed.env[0].name = "TOKEN";
    // Turned off: the typed value stays in the configuration, the vault entry goes.
    renamed.env[1].secret = false;
    renamed.env[1].value = "plain";
    row = save("s1", renamed, false);
    EXPECT_EQ(row.config.env[0].value, "••••qrst");
    EXPECT_EQ(in_vault("mcp:s1:env:TOKEN"), "abcdefghijklmnopqrst");
    // Moving means the old account goes as well; otherwise a secret no configuration refers to
    // would remain in the vault.
    EXPECT_FALSE(in_vault("mcp:s1:env:API_KEY"));
    EXPECT_FALSE(in_vault("mcp:s1:env:SHORT"));
    EXPECT_EQ(row.config.env[1].value, "plain");

    const auto r = MCP_OK(resolve(vault, "s1", row.config));
    // An empty variable is passed on as empty, whereas an empty header is dropped.
    EXPECT_EQ(r.env, (std::vector<std::pair<std::string, std::string>>{{"TOKEN", "abcdefghijklmnopqrst"}, {"SHORT", "plain"}, {"BLANK", ""}}));
    EXPECT_TRUE(r.headers.empty());
    EXPECT_FALSE(r.bearer_token);

    // Short secrets share the mask "••••": a renamed one takes its own secret, not the first
    // old entry's with the same mask; when it cannot be told, it is emptied.
    auto two = stdio_server();
    // All three values are 8 characters long and get the same bare mask, so the mask alone cannot
    // tell them apart.
    two.env = {{"A", "secret-a", true}, {"B", "secret-b", true}, {"C", "secret-c", true}};
    auto both = save("s3", two, true);
    // A and C still find their secrets by name, which leaves B as the only old entry that B2 can
    // come from.
    both.config.env[1].name = "B2";
    auto after = save("s3", both.config, false);
    EXPECT_EQ(in_vault("mcp:s3:env:B2"), "secret-b");
    EXPECT_EQ(in_vault("mcp:s3:env:A"), "secret-a");
    // Now two entries change names at once. B2 and C are both left over with the same mask, so
    // neither X nor Y can be matched with certainty.
    after.config.env[1].name = "X";
    after.config.env[2].name = "Y";
    after = save("s3", after.config, false);
    // Emptied rather than guessed: a wrong match would hand one variable's secret to another.
    EXPECT_EQ(after.config.env[1].value, "");
    EXPECT_EQ(after.config.env[2].value, "");
    EXPECT_FALSE(in_vault("mcp:s3:env:X"));
    // The old accounts do not outlive the entries that named them, even when their secrets could
    // not be carried over.
    EXPECT_FALSE(in_vault("mcp:s3:env:B2"));

    // A bearer placeholder with nothing behind it cannot be saved.
    auto lost = http_server();
    lost.auth = McpAuthKind::bearer;
    lost.bearer_token = "••••abcd";
    // normalize lets the mask through, since it is not blank; only persist_secrets, which has the
    // vault, can tell that nothing is behind it.
    lost = MCP_OK(normalize(lost));
    // With no previous configuration and no entry for "s2", the save is refused. An environment
    // secret in the same position is emptied instead, but bearer authentication cannot work
    // without its token.
    const auto refused = persist_secrets(vault, "s2", nullptr, lost);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The Bearer token is no longer saved. Enter it again.");
}

TEST_F(Secrets, ResolveSaysWhichSecretIsMissing) {
    auto c = http_server();
    c.headers = {{"X-Key", "••••abcd", true}};
    // Without an id there is no vault account to look in, so the message says the value isn't
    // saved yet, not that it is missing.
    auto unsaved = resolve(vault, std::nullopt, c);
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error().code, ErrorCode::missing_key);
    EXPECT_EQ(unsaved.error().message, "The secret value for the header “X-Key” isn't saved yet.");
    // With an id the account can be looked up, but the vault has no entry for "s9".
    auto gone = resolve(vault, "s9", c);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::missing_key);
    EXPECT_EQ(gone.error().message, "The secret value for the header “X-Key” is missing. Enter it again.");
    c.headers.clear();
    c.auth = McpAuthKind::bearer;
    c.bearer_token = "••••";
    EXPECT_EQ(resolve(vault, "s9", c).error().message, "The secret value for the Bearer token is missing. Enter it again.");
    // A vault that cannot be read is reported as such.
    keyring->set_fault([](auto, auto) { return std::optional(AppError::make(ErrorCode::secrets, "locked")); });
    const secrets::Secrets locked{keyring};
    // The vault's own error code comes through. Reported as missing_key, it would make the owner
    // retype a secret that may still be there.
    EXPECT_EQ(resolve(locked, "s9", c).error().code, ErrorCode::secrets);
}

TEST(CleanToken, PastedTokensComeOutBare) {
    // Blanks, matching quotes and the prefix are peeled off in layers: "'Bearer abc'" inside
    // double quotes loses both pairs and then the prefix. Only "Bearer" and "bearer" followed by a
    // blank count as the prefix, and a lone or mismatched quote stays, since it may be part of the
    // token.
    const std::pair<const char*, const char*> cases[] = {
        {"  abc  ", "abc"},
        {"Bearer abc", "abc"},
        {"bearer  abc ", "abc"},
        {"BEARER abc", "BEARER abc"},
        {"Bearer", "Bearer"},
        {"Bearerabc", "Bearerabc"},
        {" Bearer “abc” ", "abc"},
        {"\"'Bearer abc'\"", "abc"},
        {"\"Bearer abc\"", "abc"},
        {"„abc”", "abc"},
        {"`abc`", "abc"},
        {"\"", "\""},
        {"'abc\"", "'abc\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_token(in), out) << in;
}

TEST(Fingerprint, ChangesWithAnySettingAndNothingElse) {
    Resolved r;
    r.url = "https://x/mcp";
    r.headers = {{"A", "1"}};
    r.bearer_token = "t";
    const std::string f = fingerprint(r, 8000);
    // 24 lower-case hexadecimal digits, that is 96 bits.
    EXPECT_EQ(f.size(), 24u);
    EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fingerprint(r, 8000), f);
    // The timeout is not part of Resolved but a separate argument, and it still has to change the
    // result.
    EXPECT_NE(fingerprint(r, 8001), f);
    auto other = r;
    other.bearer_token = "u";
    EXPECT_NE(fingerprint(other, 8000), f);
    // Starting again from r leaves the transport as the only difference; otherwise the changed
    // token would hide a transport that is not counted.
    other = r;
    other.transport = McpTransport::sse;
    EXPECT_NE(fingerprint(other, 8000), f);
}

// The confirmed commands' list under a second name too (a hard link: a configuration folder kept
// as links) is never appended to through it: a list of its own takes the name, with what it had.
class ConfirmedList : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: file needs dir, and confirmed needs
    // file, so these three must keep their order.
    vortell::test::TempDir dir{"mcp-confirmed"};
    const std::filesystem::path file = dir.path() / "confirmed-commands";
    ConfirmedCommands confirmed{file};

    // A local server run as `node <script>`.
    static McpServerConfig node(std::string script) {
        McpServerConfig c;
        c.command = "node";
        // The script is the only thing that differs between the servers in these tests, so a list
        // comparing just the command would mix them up.
        c.args = {std::move(script)};
        return c;
    }
};

TEST_F(ConfirmedList, IsNeverWrittenThroughASecondName) {
    const McpServerConfig first = node("server.js");
    // The list has to exist on disk before a second name can be linked to it.
    ASSERT_TRUE(confirmed.add(first));
    const auto other = dir.path() / "other";
    std::filesystem::create_hard_link(file, other);
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Taken before the second add, as both names still lead to the same file.
    const std::string shared = read(other);

    McpServerConfig second = first;
    second.args = {"other.js"};
    ASSERT_TRUE(confirmed.add(second));
    EXPECT_EQ(read(other), shared) << "appended through the other name";
    // A count of 1 shows the list's name now has a file of its own; the other name keeps the old
    // one, with its old content.
    EXPECT_EQ(std::filesystem::hard_link_count(file), 1u);
    // The entry from the shared file was carried over into the new one.
    EXPECT_TRUE(confirmed.contains(first));
    EXPECT_TRUE(confirmed.contains(second));
}

// A save that fails after its confirmation takes back only the line it added; a link at the
// list's name is no list: it confirms nothing and is neither followed nor written through.
TEST_F(ConfirmedList, AddsOnceWithdrawsItsOwnLineAndFollowsNoLink) {
    const McpServerConfig kept = node("kept.js");
    const McpServerConfig failed = node("failed.js");
    // Separates three results: true when a line was added, false when it was there already, and
    // nothing when add failed.
    auto added = [&](const McpServerConfig& c) -> std::optional<bool> {
        auto r = confirmed.add(c);
        if (!r) return std::nullopt;
        return *r;
    };
    EXPECT_EQ(added(kept), true);
    EXPECT_EQ(added(kept), false);  // there already: a failed save would not take it back
    EXPECT_EQ(added(failed), true);
    ASSERT_TRUE(confirmed.withdraw(failed));
    EXPECT_TRUE(confirmed.contains(kept));
    EXPECT_FALSE(confirmed.contains(failed));

    const auto elsewhere = dir.path() / "elsewhere";
    // The real list moves aside and a symbolic link takes its name, so following the link would
    // still find the kept command.
    std::filesystem::rename(file, elsewhere);
    std::filesystem::create_symlink(elsewhere, file);
    EXPECT_FALSE(confirmed.contains(kept));
    const auto refused = confirmed.add(failed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::invalid_input) << refused.error().message;
    // The link is refused and left in place, while a hard-linked list is replaced by a separate
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    // Opening the target by its real name shows that it was neither changed nor lost through the
    // refused add.
    EXPECT_TRUE(ConfirmedCommands(elsewhere).contains(kept));
    EXPECT_FALSE(ConfirmedCommands(elsewhere).contains(failed));
}

// ---- rows -------------------------------------------------------------------------------------

TEST_F(Secrets, RowsKeepTheirPrefixAndToolsAndLeaveAgentsWhenDeleted) {
    const auto first = MCP_OK(insert(*db, "s1", http_server()));
    auto same_name = http_server();
    const auto second = MCP_OK(insert(*db, "s2", same_name));
    EXPECT_EQ(first.prefix, "files");
    // Both servers are called "Files". The prefix comes from the name in lower case, and the
    // second gets a number so that the two stay distinct.
    EXPECT_EQ(second.prefix, "files_2");
    EXPECT_FALSE(first.tools_at);
    EXPECT_EQ(first.created_at, first.updated_at);

    auto renamed = http_server();
    renamed.name = "Documente";
    // The prefix is fixed at insertion: renaming the server to "Documente" does not turn "files"
    // into something else.
    EXPECT_EQ(MCP_OK(update_config(*db, "s1", renamed)).prefix, "files");
    const std::vector<McpToolInfo> tools = {test::tool("files", "read"), test::tool("files", "write")};
    MCP_OK(set_tools(*db, "s1", tools));
    const auto stored = MCP_OK(get(*db, "s1"));
    EXPECT_EQ(stored.tools, tools);
    EXPECT_TRUE(stored.tools_at);
    EXPECT_TRUE(column("s1", "tools").starts_with(R"([{"name":"read","title":null,)"));
    // Setting tools for an id that has no row succeeds and creates nothing, as the count of two
    // below confirms.
    MCP_OK(set_tools(*db, "gone", tools));
    const auto all = MCP_OK(list(*db));
    ASSERT_EQ(all.size(), 2u);

    // The second argument lists the servers used during the call, the third those used after it;
    // s1 appears in both for A.
    const auto a = agent("A", {{"s1", true, {"read", "write"}, {}}, {"s2", false, {"x"}, {}}}, {{"s1", true, {"write", "sum"}, {}}});
    const auto b = agent("B", {}, {{"s1", true, {}, {}}});
    // Distinct creation times set by hand fix the order A, then B, for the checks below, however
    // quickly the two rows were added.
    MCP_OK(db->with([&](db::Conn& conn) { return conn.execute("UPDATE agents SET created_at = 2 WHERE id = ?1", b); }));
    MCP_OK(db->with([&](db::Conn& conn) { return conn.execute("UPDATE agents SET created_at = 1 WHERE id = ?1", a); }));
    const auto use = MCP_OK(usage(*db));
    ASSERT_EQ(use.at("s1").size(), 2u);
    // Tools allowed in both places count once: read and write during the call, write and sum after
    // it, make 3.
    EXPECT_EQ(use.at("s1")[0], (McpServerUse{a, "A", 3}));
    // An agent that uses the server only after the call, with no tools allowed, is still listed,
    // with a count of 0.
    EXPECT_EQ(use.at("s1")[1], (McpServerUse{b, "B", 0}));
    EXPECT_EQ(use.at("s2")[0].allowed, 1u);  // a disabled entry still counts
    const auto [rows, view_use] = MCP_OK(list_with_usage(*db));
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(view_use, use);

    // Returns the agents that lost the server, including B, which had it only after the call.
    EXPECT_EQ(MCP_OK(delete_server(*db, "s1")), (std::vector<std::string>{a, b}));
    const auto after = MCP_OK(db->with([&](db::Conn& c) { return db::agents::get(c, a); }));
    // Only the s1 entry is removed; the agent and its s2 entry stay.
    ASSERT_EQ(after.input.mcp_servers.size(), 1u);
    EXPECT_EQ(after.input.mcp_servers[0].server_id, "s2");
    EXPECT_TRUE(after.input.after_call.mcp_servers.empty());
    const auto missing = get(*db, "s1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
    EXPECT_EQ(missing.error().message, "The MCP server doesn't exist.");
    EXPECT_EQ(delete_server(*db, "s1").error().code, ErrorCode::not_found);
}

// A damaged row is still listed: tools that do not read as none, a configuration that does not
// read as a server that is off, named by its prefix until the owner saves it again.
TEST_F(Secrets, ARowThatDoesNotReadIsListedAsFarAsItReads) {
    const auto saved = MCP_OK(insert(*db, "s1", http_server()));
    // Valid JSON, but the tool has nothing except a name, so it does not read as a tool record.
    MCP_OK(db->with([](db::Conn& c) { return c.execute(R"(UPDATE mcp_servers SET tools = '[{"name":"x"}]')"); }));
    const auto r = MCP_OK(list(*db));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].tools.empty());
    // The two columns are read independently: damaged tools do not switch the server off.
    EXPECT_TRUE(r[0].config.enabled);
    MCP_OK(db->with([](db::Conn& c) { return c.execute(R"(UPDATE mcp_servers SET tools = '[]', config = '{"url":"x"}')"); }));
    const auto damaged = MCP_OK(get(*db, "s1"));
    EXPECT_FALSE(damaged.config.enabled);
    // The damaged text has no name, so the prefix "files" stands in for it, in lower case unlike
    // the original "Files".
    EXPECT_EQ(damaged.config.name, saved.prefix);
}

TEST(Addresses, HostsAsMessagesNameThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://Tools.Example.com/mcp", "tools.example.com"},
        {"https://tools.example.com:443/mcp", "tools.example.com"},
        {"http://tools.example.com:8080/mcp?x#y", "tools.example.com:8080"},
        {"HTTP://user:pw@127.1:80/", "127.0.0.1"},
        {"http://0x7f.0.0.1:3000", "127.0.0.1:3000"},
        {"https:\\\\example.com\\x", "example.com"},
        {"http://[0:0::1]:3000/", "[::1]:3000"},
        {" \thttps://a.example/\n", "a.example"},
        {"not a url", "not a url"},
        {"http://exa mple.com/", "http://exa mple.com/"},
        {"http://a.example:99999/", "http://a.example:99999/"},
        {"http://1.2.3.256/", "http://1.2.3.256/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url::host_of(in), out) << in;
    // An address without a host still parses, so callers must be ready for an empty host as well
    // as for a failed parse.
    EXPECT_EQ(url::parse("mailto:x@y")->host, "");
    EXPECT_FALSE(url::parse("1http://x"));
}

}  // namespace
}  // namespace vortell::mcp::store
