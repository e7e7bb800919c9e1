// The SIP user agent against real peers on loopback, each exchange awaited for as long as a busy
// machine may take (and the application's own time limits kept, but where a test waits one out):
// test registrations against sipp as registrar (digest, 423, 403, silence) over UDP and TCP, over
// TLS through socat with a CA made for the test, against kamailio with digest; a running user
// agent taking calls from sipp (answer, INFO digit, hold and resume, hang-up; transfer by REFER
// with a NOTIFY of 200 and of 486) and from a small raw client (404, 486, 488, CANCEL before the
// answer, an INVITE from an address that is not the server's, copies of an INVITE that a proxy
// retransmitted).
#include <cstdlib>
#include <fstream>
#include <future>

#include <boost/asio/detached.hpp>

#include "telephony/sip/failure_texts.h"
#include "user_agent_support.h"

namespace vortell::telephony::sip {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeSession;
using testing::Peer;
using testing::SipUserAgent;
using testing::Uac;

// ---- test registrations ---------------------------------------------------------------------

TEST_F(SipUserAgent, TestRegistrationAnswersTheDigestChallengeOverUdpAndTcp) {
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        std::uint16_t port = 0;
        auto sipp = sipp_registrar("registrar_digest.xml", port, tcp);
        ASSERT_TRUE(sipp);
        const auto r = test_registration(udp_config(port, tcp ? SipTransport::tcp : SipTransport::udp));
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.status_code, 200);
        EXPECT_EQ(r.expires_s, 120u);
        // The address the registrar reported: its received parameter and the rport it filled in.
        EXPECT_TRUE(r.public_addr && r.public_addr->starts_with("198.51.100.7:")) << r.public_addr.value_or("none");
        EXPECT_EQ(r.message, "Registration succeeded (120 s). The test registration was removed.");
        // sipp checked the Authorization header and saw the removal.
        EXPECT_EQ(sipp->wait(), 0) << testing::read_file(dir_ + "/registrar_digest.xml.log");
    }
}

TEST_F(SipUserAgent, TestRegistrationAnswersAnOutboundProxyAndThenItsRegistrar) {
    // The proxy's 407 and then the registrar's 401: both credentials go with the last REGISTER,
    // which is accepted, not taken for a refused password.
    std::uint16_t port = 0;
    auto sipp = sipp_registrar("registrar_proxy_and_registrar.xml", port);
    ASSERT_TRUE(sipp);
    const auto r = test_registration(udp_config(port));
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(sipp->wait(), 0) << testing::read_file(dir_ + "/registrar_proxy_and_registrar.xml.log");
}

TEST_F(SipUserAgent, TestRegistrationFollowsMinExpiresAndReportsRefusalsAndSilence) {
    {
        std::uint16_t port = 0;
        auto sipp = sipp_registrar("registrar_423.xml", port);
        ASSERT_TRUE(sipp);
        const auto r = test_registration(udp_config(port));
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.expires_s, 1800u);
        EXPECT_EQ(sipp->wait(), 0);
    }
    {
        std::uint16_t port = 0;
        auto sipp = sipp_registrar("registrar_403.xml", port);
        ASSERT_TRUE(sipp);
        const auto r = test_registration(udp_config(port));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status_code, 403);
        EXPECT_EQ(r.message, explain_status(403, "403 Forbidden").str());
    }
    {
        // A server that reads nothing: over UDP and over TCP (the connection is accepted). Each
        // socket gets its port from the system.
        auto bound_port = [](int fd) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::uint16_t{0};
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            return ntohs(a.sin_port);
        };
        // Each REGISTER waits this long for its answer here, not the application's 20 s: the
        // message still names those.
        host_->test_register_limit = 1500ms;
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        const auto port = bound_port(udp);
        ASSERT_NE(port, 0);
        auto r = test_registration(udp_config(port));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status_code, std::nullopt);
        EXPECT_EQ(r.message, "The SIP server didn't respond within 20 s.");
        ::close(udp);

        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto tport = bound_port(tcp);
        ASSERT_NE(tport, 0);
        ASSERT_EQ(::listen(tcp, 4), 0);
        r = test_registration(udp_config(tport, SipTransport::tcp));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "The SIP server didn't respond within 20 s.");
        ::close(tcp);
    }
}

TEST_F(SipUserAgent, TestRegistrationOverTlsChecksTheCertificateOrPinsIt) {
    if (!testing::have("socat") || !testing::have("openssl")) GTEST_SKIP() << "socat or openssl missing";
    // A CA and a server certificate for "localhost", made for this test.
    const std::string d = dir_;
    ASSERT_TRUE(testing::shell(
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=VortellTestCA "
        ">/dev/null 2>&1"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1"
        " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1"
        " && cat server.crt server.key > server.pem"));
    auto round = [&](bool verify, const char* ca_file) {
        std::uint16_t sipp_port = 0;
        auto sipp = sipp_registrar("registrar_digest.xml", sipp_port, true);
        std::uint16_t tls_port = 0;
        auto socat = testing::start_holding([&] {
            tls_port = testing::free_tcp_port();
            return std::pair(std::make_unique<Peer>(
                                 std::vector<std::string>{"socat",
                                                          "OPENSSL-LISTEN:" + std::to_string(tls_port) +
                                                              ",bind=127.0.0.1,reuseaddr,cert=" + d + "/server.pem,verify=0",
                                                          "TCP:127.0.0.1:" + std::to_string(sipp_port)},
                                 d + "/socat.log"),
                             std::vector<Peer::Port>{{tls_port, true}});
        });
        EXPECT_TRUE(sipp && socat) << "sipp or socat did not start listening";
        if (ca_file) {
            ::setenv("SSL_CERT_FILE", ca_file, 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        SipConfig c = udp_config(tls_port, SipTransport::tls);
        c.server = "localhost";
        c.tls_verify = verify;
        AccountSpec spec{"acct-tls", "TLS", c, "secret", SipAccountKind::generic};
        auto result = run(agents_->test_registration(std::move(spec)));
        ::unsetenv("SSL_CERT_FILE");
        return result.value_or(SipTestResult{});
    };
    // Verified against the test CA, with the host name checked.
    auto r = round(true, (d + "/ca.pem").c_str());
    EXPECT_TRUE(r.ok) << r.message;
    // An unknown CA is refused.
    r = round(true, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("TLS: the secure connection failed:")) << r.message;
    // Verification off: the test registration connects but remembers nothing.
    r = round(false, nullptr);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(pins_->get("acct-tls"), std::nullopt);
    // A pinned certificate that differs is refused.
    pins_->set("acct-tls", std::string(64, '0'));
    r = round(false, nullptr);
    EXPECT_FALSE(r.ok);
    // In the owner's language, as every part of the sentence.
    EXPECT_NE(r.message.find("the server's certificate has changed since it was remembered"), std::string::npos)
        << r.message;
}

TEST_F(SipUserAgent, TestRegistrationWithKamailioDigest) {
    const char* kamailio = "/usr/sbin/kamailio";
    if (::access(kamailio, X_OK) != 0) GTEST_SKIP() << "kamailio is missing: run scripts/bootstrap";
    std::uint16_t port = 0;
    const std::string cfg = dir_ + "/kamailio.cfg";
    auto server = testing::start_holding([&] {
        port = testing::free_udp_port();
        std::ofstream out(cfg);
        out << "#!KAMAILIO\n"
               "debug=1\nlog_stderror=yes\nchildren=1\ndisable_tcp=yes\nauto_aliases=no\n"
               "listen=udp:127.0.0.1:" << port << "\n"
               "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
               "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\nloadmodule \"usrloc.so\"\n"
               "loadmodule \"registrar.so\"\nloadmodule \"auth.so\"\nloadmodule \"textops.so\"\n"
               "modparam(\"usrloc\", \"db_mode\", 0)\n"
               "request_route {\n"
               "  if (is_method(\"REGISTER\")) {\n"
               "    if (!pv_www_authenticate(\"vortell.test\", \"secret\", \"0\")) {\n"
               "      www_challenge(\"vortell.test\", \"0\");\n"
               "      exit;\n"
               "    }\n"
               "    if (!save(\"location\")) sl_reply_error();\n"
               "    exit;\n"
               "  }\n"
               "  sl_send_reply(\"404\", \"Not here\");\n"
               "}\n";
        out.close();
        return std::pair(std::make_unique<Peer>(std::vector<std::string>{kamailio, "-f", cfg, "-DD", "-E", "-w", dir_, "-Y", dir_},
                                                dir_ + "/kamailio.log"),
                         std::vector<Peer::Port>{{port, false}});
    });
    ASSERT_TRUE(server) << testing::read_file(dir_ + "/kamailio.log");
    auto r = test_registration(udp_config(port));
    EXPECT_TRUE(r.ok) << r.message << "\n" << testing::read_file(dir_ + "/kamailio.log");
    EXPECT_EQ(r.status_code, 200);
    r = test_registration(udp_config(port), "wrong");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status_code, 401);
}


// ---- calls --------------------------------------------------------------------------------

TEST_F(SipUserAgent, AnsweredCallCarriesDigitsHoldAndResumeUntilTheCallerHangsUp) {
    SipConfig c = udp_config(testing::free_udp_port());  // a registrar that never answers
    c.dtmf_mode = DtmfMode::both;
    const auto account = add_account(c);
    const SipEndpoint ua = start(account);
    auto caller = sipp_caller(ua, "call.xml", {});
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->wait(), 0) << testing::read_file(dir_ + "/call.xml.log");
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
    EXPECT_TRUE(session_->attached());
    EXPECT_EQ(session_->digits(), "5");
    {
        std::lock_guard lock(mu_);
        ASSERT_EQ(requests_.size(), 1u);
        EXPECT_EQ(requests_[0].caller, "+40722123456");
        EXPECT_EQ(requests_[0].called, "100");
        EXPECT_EQ(requests_[0].agent.input.name, "Ana");
        const bool counted = std::any_of(events_.begin(), events_.end(), [&](const SipStatusEvent& e) {
            return e.account_id == account.id && e.status.active_calls == 1;
        });
        EXPECT_TRUE(counted);
    }
    auto rt = agents_->live_runtime(account.id);
    ASSERT_TRUE(rt);
    EXPECT_TRUE(session_->wait_for([&] { return rt->call_count() == 0; }));
}

TEST_F(SipUserAgent, RunningUserAgentRegistersAndDeregistersWhenStopped) {
    std::uint16_t port = 0;
    auto sipp = sipp_registrar("registrar_digest.xml", port);
    ASSERT_TRUE(sipp);
    const auto account = add_account(udp_config(port));
    start(account);
    auto registered = [&] {
        std::lock_guard lock(mu_);
        return std::any_of(events_.begin(), events_.end(), [&](const SipStatusEvent& e) {
            return e.account_id == account.id && e.status.state == SipRegState::registered &&
                   e.status.expires_s == 120u && e.status.status_code == 200;
        });
    };
    EXPECT_TRUE(session_->wait_for(registered));
    run(agents_->stop(account.id, 4s));
    // sipp saw the REGISTER with Expires 0 of the stop.
    EXPECT_EQ(sipp->wait(), 0) << testing::read_file(dir_ + "/registrar_digest.xml.log");
    std::lock_guard lock(mu_);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().status.state, SipRegState::disabled);
}

TEST_F(SipUserAgent, ARefusedRegistrationIsToldInTheLanguageOfWhoeverReadsIt) {
    std::uint16_t port = 0;
    auto sipp = sipp_registrar("registrar_403.xml", port);
    ASSERT_TRUE(sipp);
    const auto account = add_account(udp_config(port), false);
    start(account);
    auto refused = [&] {
        const auto s = agents_->runtime_status(account.id);
        return s && s->state == SipRegState::error && s->status_code == 403;
    };
    ASSERT_TRUE(session_->wait_for(refused));
    // What the window reads (the status as JSON), before and after a switch to Romanian.
    auto shown = [&] { return json::to_value(*agents_->runtime_status(account.id))["error"]; };
    EXPECT_EQ(shown(), "403 Forbidden: the server rejects the account (wrong password or account not allowed to "
                       "register).");
    i18n::set_app_lang(i18n::UiLanguage::ro);
    EXPECT_EQ(shown(), "403 Forbidden: serverul refuză contul (parolă greșită sau cont neautorizat pentru "
                       "înregistrare).");
}

TEST_F(SipUserAgent, LostTcpConnectionEndsItsCallsWithoutGhosts) {
    std::uint16_t port = 0;
    auto sipp = sipp_registrar("registrar_then_call.xml", port, /*tcp=*/true);
    ASSERT_TRUE(sipp);
    const auto account = add_account(udp_config(port, SipTransport::tcp));
    start(account);
    // The call arrives over the account's own connection (no address check), is answered, and
    // the connection then closes: the session learns the connection was lost.
    EXPECT_TRUE(session_->wait_for([&] { return session_->attached(); }));
    EXPECT_TRUE(session_->wait_for([&] { return session_->stopped().has_value(); }))
        << testing::read_file(dir_ + "/registrar_then_call.xml.log");
    EXPECT_EQ(session_->stopped(), models::EndReasonKind::connection_lost);
    auto rt = agents_->live_runtime(account.id);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->call_count(), 0u);
    EXPECT_EQ(sipp->wait(), 0) << testing::read_file(dir_ + "/registrar_then_call.xml.log");
}

TEST_F(SipUserAgent, TransferByReferSucceedsOnA200ReportAndComesBackOnA486) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    for (const std::string frag : {"200 OK", "486 Busy Here"}) {
        SCOPED_TRACE(frag);
        session_ = std::make_shared<FakeSession>();
        std::promise<Result<void>> outcome;
        auto done = outcome.get_future();
        session_->on_attach = [this, &outcome](std::shared_ptr<CallControl> control) {
            auto transfer = [control, &outcome]() -> asio::awaitable<void> {
                auto result = co_await control->transfer("0700000000");
                control->ended(result ? models::EndReasonKind::transferred : models::EndReasonKind::agent_hangup,
                               std::nullopt);
                outcome.set_value(std::move(result));
            };
            asio::co_spawn(rt_.executor(), std::move(transfer), asio::detached);
        };
        auto pbx = sipp_caller(ua, "transfer.xml", {"-key", "frag", frag});
        ASSERT_TRUE(pbx);
        ASSERT_EQ(done.wait_for(vortell::test::kEventually), std::future_status::ready);
        const auto result = done.get();
        if (frag.starts_with("200")) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, ErrorCode::provider);
            EXPECT_NE(result.error().message.find("486"), std::string::npos);
        }
        // The PBX received our BYE after its report.
        EXPECT_EQ(pbx->wait(), 0) << testing::read_file(dir_ + "/transfer.xml.log");
    }
}

TEST_F(SipUserAgent, RefusalsCancelAndForeignSources) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    SipConfig none = udp_config(testing::free_udp_port());
    const auto bare = add_account(none, /*with_number=*/false);
    const SipEndpoint ua_bare = start(bare);
    SipConfig full = udp_config(testing::free_udp_port());
    full.max_calls = 0;
    const auto busy = add_account(full);
    const SipEndpoint ua_busy = start(busy);

    struct Case {
        const char* name;
        SipEndpoint to;
        const char* from_ip;
        std::string media;
        std::uint16_t expected;
    };
    const std::vector<Case> cases{
        {"no number", ua_bare, "127.0.0.1", "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000", 404},
        {"call limit", ua_busy, "127.0.0.1", "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000", 486},
        {"no common codec", ua, "127.0.0.1", "m=audio 40000 RTP/AVP 3\r\na=rtpmap:3 GSM/8000", 488},
        {"secure RTP", ua, "127.0.0.1", "m=audio 40000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000", 488},
        {"not the server", ua, "127.0.0.2", "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Uac uac(c.from_ip);
        uac.send(c.to, uac.invite(c.media));
        const auto answer = uac.final_answer("INVITE");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.expected);
        // Every answer that ends a would-be dialog carries our tag (RFC 3261 §8.2.6.2).
        EXPECT_TRUE(header_param(answer->header("to").value_or(""), "tag"));
    }
    EXPECT_TRUE(session_->digits().empty());
    EXPECT_FALSE(session_->attached());

    // CANCEL while the agent's session is starting: 200 to the CANCEL, 487 to the INVITE, no
    // answer of the call, and the session hears that the caller hung up.
    hold_start_ = true;
    Uac uac("127.0.0.1");
    uac.send(ua, uac.invite());
    ASSERT_TRUE(session_->wait_for([&] { return starts() == 1; }));
    uac.send(ua, uac.cancel());
    const auto cancelled = uac.final_answer("CANCEL");
    hold_start_ = false;
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200);
    const auto invite = uac.final_answer("INVITE");
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->status, 487);
    EXPECT_TRUE(header_param(invite->header("to").value_or(""), "tag"));
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
    EXPECT_FALSE(session_->attached());
}

// A caller who gives up while the agent's session is still being made leaves the line's place it
// took at once, not when that session is ready: a line of four answers the four callers who come
// next while the first one's session is still starting (here held), and that session, once made,
// hears that its caller left.
TEST_F(SipUserAgent, ACallerWhoLeavesDuringTheSetUpFreesItsPlaceAtOnce) {
    SipConfig config = udp_config(testing::free_udp_port());
    config.max_calls = 4;
    const auto account = add_account(config);
    const SipEndpoint ua = start(account);
    held_starts_ = 1;
    Uac gone("127.0.0.1");
    gone.send(ua, gone.invite());
    ASSERT_TRUE(session_->wait_for([&] { return starts() == 1; }));
    gone.send(ua, gone.cancel());
    const auto cancelled = gone.final_answer("INVITE");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 487);

    std::vector<std::unique_ptr<Uac>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::make_unique<Uac>("127.0.0.1"));
        callers.back()->send(ua, callers.back()->invite());
    }
    std::vector<std::string> answered_to;
    for (auto& caller : callers) {
        const auto answer = caller->final_answer("INVITE");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << "the line still counted the caller who had left";
        if (answer->status == 200) {
            answered_to.push_back(answer->header("to").value_or(""));
            caller->send(ua, caller->in_dialog("ACK", 1, answered_to.back()));
        } else {
            answered_to.emplace_back();
        }
    }
    EXPECT_EQ(starts(), 5u);
    EXPECT_FALSE(session_->hung_up());  // the first session is still being made

    held_starts_ = 0;
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); })) << "the session never heard its caller left";
    for (std::size_t i = 0; i < callers.size(); ++i) {
        if (answered_to[i].empty()) continue;
        callers[i]->send(ua, callers[i]->in_dialog("BYE", 2, answered_to[i]));
        const auto bye = callers[i]->final_answer("BYE");
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->status, 200);
    }
    auto rt = agents_->live_runtime(account.id);
    ASSERT_TRUE(rt);
    EXPECT_TRUE(session_->wait_for([&] { return rt->call_count() == 0 && rt->test_slots_held() == 0; }));
}

TEST_F(SipUserAgent, ReinviteWithoutACommonCodecIsRefusedAndTheCallKeepsItsCodec) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    Uac uac("127.0.0.1");
    uac.send(ua, uac.invite());
    const auto answer = uac.final_answer("INVITE");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    const std::string to = answer->header("to").value_or("");
    const std::string from = fmt::format("<sip:+40722000111@127.0.0.1>;tag=uac{}", uac.branch);
    auto in_dialog = [&](std::string_view method, int cseq, const std::string& body) {
        return fmt::format(
            "{0} sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{1};branch=z9hG4bK{2}{3}\r\n"
            "From: {4}\r\nTo: {5}\r\nCall-ID: {6}@127.0.0.1\r\nCSeq: {3} {0}\r\nMax-Forwards: 70\r\n"
            "{7}Content-Length: {8}\r\n\r\n{9}",
            method, uac.port, uac.branch, cseq, from, to, uac.branch,
            body.empty() ? "" : "Content-Type: application/sdp\r\n", body.size(), body);
    };
    uac.send(ua, in_dialog("ACK", 1, ""));
    const std::string gsm_only =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 3\r\n"
        "a=rtpmap:3 GSM/8000\r\n";
    uac.send(ua, in_dialog("INVITE", 2, gsm_only));
    const auto refused = uac.final_answer("INVITE");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 488);
    uac.send(ua, in_dialog("ACK", 2, ""));
    // The call goes on with its codec: a later offer of PCMU is answered with PCMU.
    const std::string pcmu =
        "v=0\r\no=- 1 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
        "a=rtpmap:0 PCMU/8000\r\n";
    uac.send(ua, in_dialog("INVITE", 3, pcmu));
    const auto again = uac.final_answer("INVITE");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_NE(again->body.find("a=rtpmap:0 PCMU/8000"), std::string::npos);
    EXPECT_NE(again->body.find(" 2 IN IP4"), std::string::npos);  // the refused offer used no version
    EXPECT_TRUE(session_->attached());
    EXPECT_FALSE(session_->hung_up());
    uac.send(ua, in_dialog("ACK", 3, ""));
    uac.send(ua, in_dialog("BYE", 4, ""));
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
}

// A proxy retransmits an INVITE until our first answer reaches it; its copies may arrive while the
// session starts or after the 200 went out. Either way they belong to the one call: 100 Trying at
// once, a single session, and no second dialog answered with another tag.
TEST_F(SipUserAgent, RetransmittedInviteStaysOneCall) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    hold_start_ = true;
    Uac uac("127.0.0.1");
    const std::string invite = uac.invite();
    uac.send(ua, invite);
    const auto trying = uac.receive();
    ASSERT_TRUE(trying);
    EXPECT_EQ(trying->status, 100);
    ASSERT_TRUE(session_->wait_for([&] { return starts() == 1; }));
    uac.send(ua, invite);  // while the session starts: the transaction repeats its 100
    const auto again = uac.receive();
    hold_start_ = false;
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 100);
    const auto answer = uac.final_answer("INVITE");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    const std::string to = answer->header("to").value_or("");
    for (int i = 0; i < 2; ++i) uac.send(ua, invite);  // after the answer, before our ACK
    // Whatever comes back now is the dialog's own 200 again, never another call's answer. The
    // user agent takes its messages in order: once an OPTIONS sent after the copies is answered,
    // their answers have come (read on the way to it).
    uac.send(ua, fmt::format("OPTIONS sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{0};branch=z9hG4bKo{1}\r\n"
                             "From: <sip:+40722000111@127.0.0.1>;tag=o{1}\r\nTo: <sip:100@127.0.0.1>\r\n"
                             "Call-ID: o{1}@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                             uac.port, uac.branch));
    for (;;) {
        const auto m = uac.receive();
        ASSERT_TRUE(m) << "the OPTIONS got no answer";
        if (m->is_request()) continue;
        if (m->header("cseq").value_or("").ends_with("OPTIONS")) break;
        EXPECT_EQ(m->status, 200);
        EXPECT_EQ(m->header("to").value_or(""), to);
    }
    auto rt = agents_->live_runtime(account.id);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->call_count(), 1u);
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(requests_.size(), 1u);
    }
    const std::string from = fmt::format("<sip:+40722000111@127.0.0.1>;tag=uac{}", uac.branch);
    auto in_dialog = [&](std::string_view method, int cseq) {
        return fmt::format(
            "{0} sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{1};branch=z9hG4bK{2}{3}\r\n"
            "From: {4}\r\nTo: {5}\r\nCall-ID: {2}@127.0.0.1\r\nCSeq: {3} {0}\r\nMax-Forwards: 70\r\n"
            "Content-Length: 0\r\n\r\n",
            method, uac.port, uac.branch, cseq, from, to);
    };
    uac.send(ua, in_dialog("ACK", 1));
    uac.send(ua, in_dialog("BYE", 2));
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
    EXPECT_TRUE(session_->wait_for([&] { return rt->call_count() == 0; }));
}

}  // namespace
}  // namespace vortell::telephony::sip