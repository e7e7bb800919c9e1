// The pure rules of the tunnel controller: the address in the program's output, the connection
// line, the error lines, how the end of a run is told, the back-off, and the status record.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/json.h"
#include "server/tunnel/output.h"
#include "server/tunnel/status.h"

namespace vortell::server::tunnel {
namespace {

using namespace std::chrono_literals;

class English : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_app_lang(i18n::UiLanguage::en); }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }
};

TEST(ParseTunnelUrl, TakesOneLabelUnderTheQuickTunnelDomain) {
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    } cases[] = {
        {"INF |  https://calm-river-1a.trycloudflare.com   |", "https://calm-river-1a.trycloudflare.com"},
        {"https://api.trycloudflare.com/tunnel then https://ok.trycloudflare.com", "https://ok.trycloudflare.com"},
        {"Post \"https://api.trycloudflare.com/tunnel\": dial tcp", std::nullopt},
        {"https://two.labels.trycloudflare.com", std::nullopt},
        {"https://.trycloudflare.com", std::nullopt},
        {"https://trycloudflare.com", std::nullopt},
        {"https://x.trycloudflare.com.evil.org", std::nullopt},  // the host goes on after the domain
        {"https://xtrycloudflare.com", std::nullopt},
        {"http://plain.trycloudflare.com", std::nullopt},
        {"https://UPPER-Case.trycloudflare.com/path", "https://UPPER-Case.trycloudflare.com"},
        {"no address at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tunnel_url(c.line), c.expected) << c.line;
}

TEST_F(English, ARunRegistersOnceItsAddressIsKnownAndKeepsTheFirstAddress) {
    RunOutput run;
    EXPECT_FALSE(run.on_line("INF Registered tunnel connection connIndex=0"));  // no address yet
    EXPECT_FALSE(run.registered());
    EXPECT_FALSE(run.on_line("INF |  https://first.trycloudflare.com  |"));
    EXPECT_FALSE(run.on_line("INF |  https://second.trycloudflare.com  |"));
    EXPECT_EQ(run.on_line("INF Registered tunnel connection connIndex=1"), "https://first.trycloudflare.com");
    EXPECT_TRUE(run.registered());
    EXPECT_FALSE(run.on_line("INF Registered tunnel connection connIndex=2"));  // reported once

    RunOutput both;
    EXPECT_EQ(both.on_line("https://at-once.trycloudflare.com Registered tunnel connection"),
              "https://at-once.trycloudflare.com");
}

TEST_F(English, ErrorLinesKeepTheLatestTextTrimmedAndCut) {
    RunOutput run;
    run.on_line("2025-01-01T00:00:00Z ERR  first problem  ");
    EXPECT_EQ(run.last_error(), "first problem");
    run.on_line("2025-01-01T00:00:01Z INF all fine");
    EXPECT_EQ(run.last_error(), "first problem");
    run.on_line("x ERR second ERR third");
    EXPECT_EQ(run.last_error(), "second");
    run.on_line("x ERR " + std::string(290, 'a') + std::string(20, 'b'));
    EXPECT_EQ(run.last_error(), std::string(290, 'a') + std::string(10, 'b'));
    // Cut by characters: a multi-byte character is kept whole.
    std::string wide;
    for (int i = 0; i < 310; ++i) wide += "ă";
    run.on_line("x ERR " + wide);
    EXPECT_EQ(run.last_error().size(), 600u);
    run.on_line("xERRy");  // no blanks around ERR: not an error line
    EXPECT_EQ(run.last_error().size(), 600u);
}

TEST_F(English, TheDeadlineTextSaysHowFarTheRunGot) {
    RunOutput silent;
    EXPECT_EQ(silent.deadline_text().str(),
              "cloudflared didn't get an address within 60 seconds (check your internet connection).");
    RunOutput failing;
    failing.on_line("t ERR failed to request quick Tunnel");
    EXPECT_EQ(failing.deadline_text().str(), "cloudflared didn't get an address: failed to request quick Tunnel.");
    RunOutput addressed;
    addressed.on_line("t ERR something");
    addressed.on_line("|  https://a.trycloudflare.com  |");
    EXPECT_EQ(addressed.deadline_text().str(), "The tunnel didn't connect to the Cloudflare network within 60 seconds.");
}

TEST_F(English, ExitTextsNameTheCodeOnlyWhenTheProgramExited) {
    EXPECT_EQ(exit_error({1}, "no such host").str(), "cloudflared stopped (code 1): no such host.");
    EXPECT_EQ(exit_error({0}, "").str(), "cloudflared stopped (code 0).");
    EXPECT_EQ(exit_error({std::nullopt}, "").str(), "cloudflared stopped.");
    EXPECT_EQ(exit_error({std::nullopt}, "killed").str(), "cloudflared stopped: killed.");
    i18n::set_app_lang(i18n::UiLanguage::ro);
    EXPECT_EQ(exit_error({1}, "x").str(), "cloudflared s-a oprit (cod 1): x.");
}

TEST(Backoff, DoublesFromTwoSecondsAndGivesUpAtTheFifthFailure) {
    Backoff b;
    for (auto expected : {2s, 4s, 8s, 16s}) EXPECT_EQ(b.on_failure(false, 1s), std::optional(expected));
    EXPECT_EQ(b.on_failure(false, 1s), std::nullopt);
    EXPECT_EQ(b.failures(), 5u);
}

TEST(Backoff, OnlyAConnectedRunLongerThanAMinuteStartsAfresh) {
    struct Case {
        bool registered;
        std::chrono::steady_clock::duration ran;
        std::optional<std::chrono::seconds> next;
    } cases[] = {
        {true, 61s, 2s},   // connected and long enough: afresh
        {true, 60s, 8s},   // exactly a minute does not count
        {false, 600s, 8s}, // long, but never connected
    };
    for (const auto& c : cases) {
        Backoff b;
        (void)b.on_failure(false, 1s);
        (void)b.on_failure(false, 1s);
        EXPECT_EQ(b.on_failure(c.registered, c.ran), c.next) << c.ran.count();
    }
}

TEST(TunnelStatusJson, EveryKeyIsWrittenInOrder) {
    EXPECT_EQ(json::to_text(TunnelStatus::stopped()),
              R"({"state":"stopped","url":null,"download_progress":null,"error":null,"program":null})");
    TunnelStatus downloading;
    downloading.state = TunnelState::downloading;
    downloading.download_progress = 0.4f;
    EXPECT_EQ(json::to_text(downloading),
              R"({"state":"downloading","url":null,"download_progress":0.4,"error":null,"program":null})");
    TunnelStatus running;
    running.state = TunnelState::running;
    running.url = "https://a.trycloudflare.com";
    EXPECT_EQ(json::to_text(running),
              R"({"state":"running","url":"https://a.trycloudflare.com","download_progress":null,"error":null,)"
              R"("program":null})");
    running.program = TunnelProgram{"/usr/bin/cloudflared", ProgramSource::system};
    EXPECT_EQ(json::to_text(running),
              R"({"state":"running","url":"https://a.trycloudflare.com","download_progress":null,"error":null,)"
              R"("program":{"path":"/usr/bin/cloudflared","source":"system"}})");
}

}  // namespace
}  // namespace vortell::server::tunnel
