// The provider commands through the dispatcher: they reach the application's registry with the
// environment of the moment (the vault's keys, the settings' local server address).
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "commands/commands_support.h"
#include "providers/registry.h"

namespace vortell::commands::test {
namespace {

// A loopback port with nothing listening on it: bound but never listening, and held while the
// test runs, so no other program can start listening there meanwhile.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port in the zeroed address is 0, which asks the kernel for any free one. After the
        // bind, getsockname writes the chosen port back into the same struct.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // INADDR_LOOPBACK is in host byte order while the struct wants network order; ntohs below
        // turns the port the other way.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Not const, because getsockname takes the size in and writes the size it used back
        // through the pointer.
        socklen_t len = sizeof a;
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Closing gives the port back, so the object has to outlive the last request aimed at it.
    ~ClosedPort() { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after the number was reused.
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

class ProviderCommands : public CoreFixture {};

TEST_F(ProviderCommands, AreRoutedToTheRegistryInsteadOfPlaceholders) {
    for (const char* name : {"agent_stage_status", "provider_models", "provider_voices", "provider_voice_preview",
                             "provider_test", "agent_translate_prompt"}) {
        // A non-fatal check, so one run names each command that is still a placeholder.
        EXPECT_FALSE(dispatcher_->is_placeholder(name)) << name;
    }
    ASSERT_NE(state_->providers, nullptr);
}

TEST_F(ProviderCommands, ChatGptAccountCommandsAnswerItsStatus) {
    const auto status = ok("chatgpt_status");
    EXPECT_EQ(status["state"], "signed_out");
    EXPECT_EQ(status["usage_url"], "https://chatgpt.com/settings/usage");
    EXPECT_EQ(status["has_registration"], false);
    EXPECT_TRUE(status["login_url"].is_null());
    // Bad arguments come back as a rejection, not as the command's own error, so these two read
    // the rejection text of call() where the last check uses err().
    EXPECT_NE(call("chatgpt_login_start").rejection.find("missing required key `mode`"), std::string::npos);
    EXPECT_NE(call("chatgpt_login_start", {{"mode", "other"}}).rejection.find("`mode`"), std::string::npos);
    EXPECT_EQ(ok("chatgpt_login_cancel")["message"], nullptr);  // nothing was pending
    // Logging out with nobody signed in is no error: it answers the status again.
    EXPECT_EQ(ok("chatgpt_logout")["state"], "signed_out");
    // The registry carries the account: a thinking stage on it reports what to do.
    EXPECT_EQ(err("provider_test", {{"id", "chatgpt"}}).message,
              "You're not connected to ChatGPT. Connect in Cloud providers → ChatGPT.");
}

// A known provider without a key gives missing_key, while an unknown id gives not_found, whichever
// command carries it.
TEST_F(ProviderCommands, AnswerTheRegistrysErrors) {
    struct Case {
        const char* command;
        json::Value args;
        ErrorCode code;
    };
    const Case cases[] = {
        {"provider_test", {{"id", "openai"}}, ErrorCode::missing_key},
        {"provider_test", {{"id", "no_such_provider"}}, ErrorCode::not_found},
        {"provider_models", {{"id", "no_such_provider"}, {"stage", "llm"}}, ErrorCode::not_found},
        {"provider_voice_preview",
         {{"stage", {{"kind", "cloud"}, {"provider", "openai"}, {"model", "gpt-4o-mini-tts"}, {"voice", "alloy"}}}},
         ErrorCode::missing_key},
    };
    // The arguments are printed too, because provider_test stands in the table twice.
    for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args).code, c.code) << c.command << " " << c.args.dump();
}

TEST_F(ProviderCommands, StageStatusGivesTheThreeStagesInOrder) {
    auto agent = ok("agent_blank", {{"name", "Desk"}});
    // The command takes just the three stages, so they are copied out of a blank agent.
    json::Value engine = {{"stt", agent["stt"]}, {"llm", agent["llm"]}, {"tts", agent["tts"]}};
    auto status = ok("agent_stage_status", {{"engine", engine}, {"language", "ro-RO"}});
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0]["stage"], "stt");
    EXPECT_EQ(status[1]["stage"], "llm");
    EXPECT_EQ(status[2]["stage"], "tts");
    // Nothing has a key here, so no stage can work and each says why.
    for (const auto& s : status) {
        EXPECT_FALSE(s["usable"].get<bool>());
        EXPECT_FALSE(s["problem"].get<std::string>().empty());
    }
}

TEST_F(ProviderCommands, KeyTestUsesTheStoredKeyAndReportsAnUnreachableService) {
    ok("provider_set_key", {{"id", "openai"}, {"key", "sk-test-0000000000000000"}});
    const ClosedPort closed;
    // Requests for this provider now go to the closed local port, so the connection is refused on
    // this machine and the key never leaves it.
    state_->providers->test_set_base_url("openai", "http://127.0.0.1:" + std::to_string(closed.port()) + "/v1");
    const auto e = err("provider_test", {{"id", "openai"}});
    // Any code but missing_key will do: it shows that the stored key was found and the request was
    // tried, without fixing how the failed connection is classed.
    EXPECT_NE(e.code, ErrorCode::missing_key);
    EXPECT_EQ(e.message.find("sk-test"), std::string::npos) << "the key must never appear in a message";
}

TEST_F(ProviderCommands, TranslationRefusesEmptyInstructionsBeforeAnyProvider) {
    auto agent = ok("agent_blank", {{"name", "Desk"}});
    // No key is stored in this test, so invalid_input instead of missing_key shows that the blank
    // prompt is caught first.
    agent["prompt"] = "   ";
    EXPECT_EQ(err("agent_translate_prompt", {{"agent", agent}, {"language", "en-US"}}).code, ErrorCode::invalid_input);
    EXPECT_EQ(call("agent_translate_prompt", {{"agent", agent}}).rejection,
              "invalid arguments for command agent_translate_prompt: missing required key `language`");
}

}  // namespace
}  // namespace vortell::commands::test
