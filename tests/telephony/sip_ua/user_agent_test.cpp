// The SIP user agent against real peers on loopback, each exchange bounded to a few seconds:
// test registrations against sipp as registrar (digest, 423, 403, silence) over UDP and TCP, over
// TLS through socat with a CA made for the test, against kamailio with digest; a running user
// agent taking calls from sipp (answer, INFO digit, hold and resume, hang-up; transfer by REFER
// with a NOTIFY of 200 and of 486) and from a small raw client (404, 486, 488, CANCEL before the
// answer, an INVITE from an address that is not the server's, copies of an INVITE that a proxy
// retransmitted).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "db/agents.h"
#include "db/numbers.h"
#include "peer_support.h"
#include "platform/runtime/runtime.h"
#include "secrets/accounts.h"
#include "secrets/memory_backend.h"
#include "telephony/sip/failure_texts.h"
#include "telephony/sip/store.h"
#include "telephony/sip/ua_service.h"

namespace vortell::telephony::sip {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeSession;
using testing::Peer;

class MemoryPins final : public PinStore {
public:
    std::optional<std::string> get(std::string_view id) const override {
        std::lock_guard lock(mu_);
        auto it = pins_.find(std::string(id));
        return it == pins_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void set(std::string_view id, const std::string& fp) override {
        std::lock_guard lock(mu_);
        pins_[std::string(id)] = fp;
    }
    void forget(std::string_view id) override {
        std::lock_guard lock(mu_);
        pins_.erase(std::string(id));
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> pins_;
};

class SipUserAgent : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_app_lang(i18n::UiLanguage::en);
        if (!testing::have("sipp")) GTEST_SKIP() << "sipp (Debian sip-tester) is missing: run scripts/bootstrap";
        rt_.start();
        auto conn = db::Conn::open(":memory:");
        ASSERT_TRUE(conn);
        auto ready = db::init_connection(std::move(*conn));
        ASSERT_TRUE(ready);
        db_ = db::Db::adopt(std::move(*ready));
        auto host = std::make_shared<UaHost>();
        host->executor = rt_.executor();
        host->blocking = &rt_.blocking_pool();
        host->clock = &runtime::system_clock();
        host->db = db_;
        host->vault = secrets::Secrets(std::make_shared<secrets::MemoryBackend>());
        host->pins = pins_;
        host->emit_status = [this](const SipStatusEvent& e) {
            std::lock_guard lock(mu_);
            events_.push_back(e);
        };
        host->settings = [] { return models::Settings{}; };
        host->start_session = [this](SessionRequest request) -> asio::awaitable<Result<StartedSession>> {
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
            }
            // A held start goes on once the test lets it.
            while (hold_start_.load()) co_await runtime::system_clock().sleep_for(std::chrono::milliseconds(10));
            co_return StartedSession{"AbCd1234", session_};
        };
        host->test_register_limit = 1500ms;
        host->tcp_limit = 2000ms;
        host->tls_limit = 3000ms;
        host_ = host;
        state_ = std::make_shared<SipState>(nullptr, pending_twilio_provisioner());
        agents_ = std::make_shared<SipUserAgents>(host_, *state_);
        dir_ = testing::temp_folder();
    }

    void TearDown() override {
        hold_start_ = false;
        if (agents_) agents_->shutdown_blocking(3s);
        rt_.stop();
        rt_.join();
        i18n::set_app_lang(i18n::UiLanguage::ro);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(rt_.executor(), std::move(op), asio::use_future).get();
    }

    SipTestResult test_registration(SipConfig config, std::string password = "secret") {
        AccountSpec spec{"test", "Test", std::move(config), std::move(password), SipAccountKind::generic};
        auto result = run(agents_->test_registration(std::move(spec)));
        EXPECT_TRUE(result);
        return result ? *result : SipTestResult{};
    }

    static SipConfig udp_config(std::uint16_t port, SipTransport transport = SipTransport::udp) {
        SipConfig c;
        c.server = "127.0.0.1";
        c.port = port;
        c.transport = transport;
        c.username = "100";
        c.register_expires = 600;
        return c;
    }

    // sipp as a registrar on a port of its own, once it listens there; `port` is set to that port.
    std::unique_ptr<Peer> sipp_registrar(const std::string& scenario_name, std::uint16_t& port, bool tcp = false) {
        auto peer = testing::start_holding([&] {
            port = tcp ? testing::free_tcp_port() : testing::free_udp_port();
            std::vector<std::string> args{"sipp", "-sf", testing::scenario(scenario_name), "-i", "127.0.0.1", "-p",
                                          std::to_string(port), "-m", "1", "-timeout", "20s", "-nostdin"};
            if (tcp) {
                args.push_back("-t");
                args.push_back("t1");
            }
            return std::pair(std::make_unique<Peer>(args, dir_ + "/" + scenario_name + ".log"),
                             std::vector<Peer::Port>{{port, tcp}});
        });
        EXPECT_TRUE(peer) << "sipp did not start: " << testing::read_file(dir_ + "/" + scenario_name + ".log");
        return peer;
    }

    // sipp calling the user agent at `ua` with `scenario_name` and its extra arguments, once it
    // holds its SIP port and its media ports (audio and the video port two above).
    std::unique_ptr<Peer> sipp_caller(const SipEndpoint& ua, const std::string& scenario_name,
                                      std::vector<std::string> extra) {
        auto peer = testing::start_holding([&] {
            const auto sip_port = testing::free_udp_port();
            const auto media_port = testing::free_udp_port();
            std::vector<std::string> args{"sipp", fmt::format("127.0.0.1:{}", ua.port()), "-sf",
                                          testing::scenario(scenario_name), "-s", "100", "-i", "127.0.0.1", "-p",
                                          std::to_string(sip_port), "-mi", "127.0.0.1", "-mp", std::to_string(media_port),
                                          "-m", "1", "-timeout", "20s", "-nostdin"};
            args.insert(args.end(), extra.begin(), extra.end());
            return std::pair(std::make_unique<Peer>(args, dir_ + "/" + scenario_name + ".log"),
                             std::vector<Peer::Port>{{sip_port, false},
                                                     {media_port, false},
                                                     {static_cast<std::uint16_t>(media_port + 2), false}});
        });
        EXPECT_TRUE(peer) << "sipp did not start: " << testing::read_file(dir_ + "/" + scenario_name + ".log");
        return peer;
    }

    // Sessions asked for so far.
    std::size_t starts() {
        std::lock_guard lock(mu_);
        return requests_.size();
    }

    // A stored account with a password, a number "*" answered by an active agent.
    StoredAccount add_account(SipConfig config, bool with_number = true) {
        auto account = db_->with([&](db::Conn& c) { return store::insert(c, SipAccountKind::generic, "Office", true, config); });
        EXPECT_TRUE(account);
        EXPECT_TRUE(host_->vault->set(secrets::sip_password_account(account->id), "secret"));
        if (with_number) {
            models::AgentInput input;
            input.name = "Ana";
            auto agent = db_->with([&](db::Conn& c) { return db::agents::insert(c, "a-" + account->id.substr(0, 8), input); });
            EXPECT_TRUE(agent) << agent.error();
            auto number = db_->with([&](db::Conn& c) { return db::numbers::insert_sip(c, account->id, "*", "any"); });
            EXPECT_TRUE(number) << number.error();
            models::NumberPatch patch;
            patch.agent_id = json::Patch<std::string>::set(agent->id);
            EXPECT_TRUE(db_->with([&](db::Conn& c) { return db::numbers::update(c, number->id, patch); }));
        }
        return *account;
    }

    // Starts the account's user agent and returns its signalling address.
    SipEndpoint start(const StoredAccount& account) {
        EXPECT_TRUE(run(agents_->restart(account.id)));
        std::optional<SipEndpoint> at;
        for (int i = 0; i < 200 && !at; ++i) {
            if (auto rt = agents_->live_runtime(account.id)) at = rt->signalling();
            if (!at) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(at);
        return at.value_or(SipEndpoint{});
    }

    runtime::Runtime rt_{runtime::RuntimeOptions{2, 2, {}}};
    db::DbPtr db_;
    std::shared_ptr<MemoryPins> pins_ = std::make_shared<MemoryPins>();
    std::shared_ptr<UaHost> host_;
    std::shared_ptr<SipState> state_;
    std::shared_ptr<SipUserAgents> agents_;
    std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
    std::atomic<bool> hold_start_{false};  // sessions stay starting while it is set
    std::string dir_;
    std::mutex mu_;
    std::vector<SipStatusEvent> events_;
    std::vector<SessionRequest> requests_;
};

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
        EXPECT_EQ(sipp->wait(5s), 0) << testing::read_file(dir_ + "/registrar_digest.xml.log");
    }
}

TEST_F(SipUserAgent, TestRegistrationFollowsMinExpiresAndReportsRefusalsAndSilence) {
    {
        std::uint16_t port = 0;
        auto sipp = sipp_registrar("registrar_423.xml", port);
        ASSERT_TRUE(sipp);
        const auto r = test_registration(udp_config(port));
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.expires_s, 1800u);
        EXPECT_EQ(sipp->wait(5s), 0);
    }
    {
        std::uint16_t port = 0;
        auto sipp = sipp_registrar("registrar_403.xml", port);
        ASSERT_TRUE(sipp);
        const auto r = test_registration(udp_config(port));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status_code, 403);
        EXPECT_EQ(r.message, explain_status(403, "403 Forbidden"));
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
    EXPECT_NE(r.message.find("certificatul serverului s-a schimbat"), std::string::npos) << r.message;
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

struct Uac {
    explicit Uac(const char* ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        local = ip;
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Uac() { ::close(fd); }
    void send(const SipEndpoint& to, const std::string& text) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to.port());
        ::inet_pton(AF_INET, to.address().to_string().c_str(), &a.sin_addr);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next message within `limit`, or nothing.
    std::optional<SipMessage> receive(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) return parse_message(std::string_view(buf, static_cast<std::size_t>(n)));
        }
        return std::nullopt;
    }
    // The final answer to the request with `cseq_method`, skipping provisional ones.
    std::optional<SipMessage> final_answer(std::string_view cseq_method, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto m = receive(200ms);
            if (m && !m->is_request() && m->status >= 200 && m->header("cseq").value_or("").ends_with(cseq_method)) return m;
        }
        return std::nullopt;
    }
    std::string invite(std::string_view codecs_line = "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000") const {
        const std::string body = fmt::format("v=0\r\no=- 1 1 IN IP4 {0}\r\ns=-\r\nc=IN IP4 {0}\r\nt=0 0\r\n{1}\r\n", local, codecs_line);
        return fmt::format(
            "INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP {0}:{1};branch=z9hG4bK{2}\r\n"
            "From: <sip:+40722000111@{0}>;tag=uac{2}\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: {2}@{0}\r\n"
            "CSeq: 1 INVITE\r\nContact: <sip:uac@{0}:{1}>\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\n"
            "Content-Length: {3}\r\n\r\n{4}",
            local, port, branch, body.size(), body);
    }
    std::string cancel() const {
        return fmt::format(
            "CANCEL sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP {0}:{1};branch=z9hG4bK{2}\r\n"
            "From: <sip:+40722000111@{0}>;tag=uac{2}\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: {2}@{0}\r\n"
            "CSeq: 1 CANCEL\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
            local, port, branch);
    }
    int fd = -1;
    std::uint16_t port = 0;
    std::string local;
    std::string branch = random_token(10);
};

TEST_F(SipUserAgent, AnsweredCallCarriesDigitsHoldAndResumeUntilTheCallerHangsUp) {
    SipConfig c = udp_config(testing::free_udp_port());  // a registrar that never answers
    c.dtmf_mode = DtmfMode::both;
    const auto account = add_account(c);
    const SipEndpoint ua = start(account);
    auto caller = sipp_caller(ua, "call.xml", {});
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->wait(25s), 0) << testing::read_file(dir_ + "/call.xml.log");
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }, 3s));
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
    EXPECT_TRUE(session_->wait_for([&] { return rt->call_count() == 0; }, 2s));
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
    EXPECT_TRUE(session_->wait_for(registered, 5s));
    run(agents_->stop(account.id, 4s));
    // sipp saw the REGISTER with Expires 0 of the stop.
    EXPECT_EQ(sipp->wait(5s), 0) << testing::read_file(dir_ + "/registrar_digest.xml.log");
    std::lock_guard lock(mu_);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().status.state, SipRegState::disabled);
}

TEST_F(SipUserAgent, LostTcpConnectionEndsItsCallsWithoutGhosts) {
    std::uint16_t port = 0;
    auto sipp = sipp_registrar("registrar_then_call.xml", port, /*tcp=*/true);
    ASSERT_TRUE(sipp);
    const auto account = add_account(udp_config(port, SipTransport::tcp));
    start(account);
    // The call arrives over the account's own connection (no address check), is answered, and
    // the connection then closes: the session learns the connection was lost.
    EXPECT_TRUE(session_->wait_for([&] { return session_->attached(); }, 5s));
    EXPECT_TRUE(session_->wait_for([&] { return session_->stopped().has_value(); }, 5s))
        << testing::read_file(dir_ + "/registrar_then_call.xml.log");
    EXPECT_EQ(session_->stopped(), models::EndReasonKind::connection_lost);
    auto rt = agents_->live_runtime(account.id);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->call_count(), 0u);
    EXPECT_EQ(sipp->wait(5s), 0) << testing::read_file(dir_ + "/registrar_then_call.xml.log");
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
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        const auto result = done.get();
        if (frag.starts_with("200")) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, ErrorCode::provider);
            EXPECT_NE(result.error().message.find("486"), std::string::npos);
        }
        // The PBX received our BYE after its report.
        EXPECT_EQ(pbx->wait(10s), 0) << testing::read_file(dir_ + "/transfer.xml.log");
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
        const auto answer = uac.final_answer("INVITE", 3s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.expected);
    }
    EXPECT_TRUE(session_->digits().empty());
    EXPECT_FALSE(session_->attached());

    // CANCEL while the agent's session is starting: 200 to the CANCEL, 487 to the INVITE, no
    // answer of the call, and the session hears that the caller hung up.
    hold_start_ = true;
    Uac uac("127.0.0.1");
    uac.send(ua, uac.invite());
    ASSERT_TRUE(session_->wait_for([&] { return starts() == 1; }, 5s));
    uac.send(ua, uac.cancel());
    const auto cancelled = uac.final_answer("CANCEL", 3s);
    hold_start_ = false;
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200);
    const auto invite = uac.final_answer("INVITE", 3s);
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->status, 487);
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }, 3s));
    EXPECT_FALSE(session_->attached());
}

TEST_F(SipUserAgent, ReinviteWithoutACommonCodecIsRefusedAndTheCallKeepsItsCodec) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    Uac uac("127.0.0.1");
    uac.send(ua, uac.invite());
    const auto answer = uac.final_answer("INVITE", 3s);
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
    const auto refused = uac.final_answer("INVITE", 3s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 488);
    uac.send(ua, in_dialog("ACK", 2, ""));
    // The call goes on with its codec: a later offer of PCMU is answered with PCMU.
    const std::string pcmu =
        "v=0\r\no=- 1 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
        "a=rtpmap:0 PCMU/8000\r\n";
    uac.send(ua, in_dialog("INVITE", 3, pcmu));
    const auto again = uac.final_answer("INVITE", 3s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_NE(again->body.find("a=rtpmap:0 PCMU/8000"), std::string::npos);
    EXPECT_NE(again->body.find(" 2 IN IP4"), std::string::npos);  // the refused offer used no version
    EXPECT_TRUE(session_->attached());
    EXPECT_FALSE(session_->hung_up());
    uac.send(ua, in_dialog("ACK", 3, ""));
    uac.send(ua, in_dialog("BYE", 4, ""));
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }, 3s));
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
    const auto trying = uac.receive(3s);
    ASSERT_TRUE(trying);
    EXPECT_EQ(trying->status, 100);
    ASSERT_TRUE(session_->wait_for([&] { return starts() == 1; }, 5s));
    uac.send(ua, invite);  // while the session starts: the transaction repeats its 100
    const auto again = uac.receive(3s);
    hold_start_ = false;
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 100);
    const auto answer = uac.final_answer("INVITE", 3s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    const std::string to = answer->header("to").value_or("");
    for (int i = 0; i < 2; ++i) uac.send(ua, invite);  // after the answer, before our ACK
    // Whatever comes back now is the dialog's own 200 again, never another call's answer.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        auto m = uac.receive(200ms);
        if (!m || m->is_request()) continue;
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
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }, 3s));
    EXPECT_TRUE(session_->wait_for([&] { return rt->call_count() == 0; }, 2s));
}

}  // namespace
}  // namespace vortell::telephony::sip
