// The fixture of the tests that run a user agent against real peers: a runtime, an in-memory
// database and vault, the user agents service with a fake session starter, sipp started as
// registrar or caller, stored accounts with a number "*" answered by an agent; and `Uac`, a small
// raw SIP client over UDP for what sipp cannot send (forged, malformed or repeated requests).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "db/agents.h"
#include "db/numbers.h"
#include "peer_support.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/runtime.h"
#include "secrets/accounts.h"
#include "secrets/memory_backend.h"
#include "telephony/sip/store.h"
#include "telephony/sip/ua_service.h"

namespace vortell::telephony::sip::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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
        host->settings = [this] {
            std::lock_guard lock(mu_);
            return settings_;
        };
        host->start_session = [this](SessionRequest request) -> asio::awaitable<Result<StartedSession>> {
            std::size_t index = 0;
            {
                std::lock_guard lock(mu_);
                index = requests_.size();
                requests_.push_back(request);
            }
            // A held start goes on once the test lets it.
            while (hold_start_.load() || index < held_starts_.load()) {
                co_await runtime::system_clock().sleep_for(std::chrono::milliseconds(10));
            }
            // The engine's start writes the call's row on the blocking pool: admission waits for
            // it, and other INVITEs are admitted meanwhile.
            (void)co_await runtime::spawn_blocking(rt_.blocking_pool(), [] { return true; });
            if (refuse_start_.load()) co_return fail(AppError::make(ErrorCode::provider, "no voice"));
            co_return StartedSession{"AbCd1234", session_};
        };
        // The limits stay the application's own (a busy machine may keep a peer from answering for
        // seconds); a test of a silent server shortens the one it waits out.
        host_ = host;
        state_ = std::make_shared<SipState>(nullptr, pending_twilio_provisioner());
        agents_ = std::make_shared<SipUserAgents>(host_, *state_);
        dir_ = testing::temp_folder();
    }

    void TearDown() override {
        hold_start_ = false;
        held_starts_ = 0;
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
                                          std::to_string(port), "-m", "1", "-timeout", "60s", "-nostdin"};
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
                                          "-m", "1", "-timeout", "60s", "-nostdin"};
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
    StoredAccount add_account(SipConfig config, bool with_number = true,
                              SipAccountKind kind = SipAccountKind::generic) {
        auto account = db_->with([&](db::Conn& c) { return store::insert(c, kind, "Office", true, config); });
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
        EXPECT_TRUE(vortell::test::eventually([&] {
            if (auto rt = agents_->live_runtime(account.id)) at = rt->signalling();
            return at.has_value();
        }));
        return at.value_or(SipEndpoint{});
    }

    runtime::Runtime rt_{runtime::RuntimeOptions{2, 2, {}}};
    db::DbPtr db_;
    std::shared_ptr<MemoryPins> pins_ = std::make_shared<MemoryPins>();
    std::shared_ptr<UaHost> host_;
    std::shared_ptr<SipState> state_;
    std::shared_ptr<SipUserAgents> agents_;
    std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
    std::atomic<bool> hold_start_{false};    // sessions stay starting while it is set
    std::atomic<std::size_t> held_starts_{0};  // so do the first this many sessions asked for
    std::atomic<bool> refuse_start_{false};  // sessions fail to start while it is set
    models::Settings settings_;              // GUARDED_BY(mu_)
    std::string dir_;
    std::mutex mu_;
    std::vector<SipStatusEvent> events_;
    std::vector<SessionRequest> requests_;
};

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
    std::optional<SipMessage> receive(std::chrono::milliseconds limit = vortell::test::kEventually) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) return parse_message(std::string_view(buf, static_cast<std::size_t>(n)));
        }
        return std::nullopt;
    }
    // The final answer to the request with `cseq_method`, skipping provisional ones (and every
    // other message meanwhile). Without a limit: one that must come. An answer to another call is
    // skipped too: this client's port may have been an earlier client's, whose unacknowledged 486
    // the user agent still sends again for up to 32 s.
    std::optional<SipMessage> final_answer(std::string_view cseq_method,
                                           std::chrono::milliseconds limit = vortell::test::kEventually) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        const std::string call_id = branch + "@" + local;
        while (std::chrono::steady_clock::now() < until) {
            auto m = receive(200ms);
            if (!m || m->is_request() || m->status < 200 || !m->header("cseq").value_or("").ends_with(cseq_method)) continue;
            if (const auto id = m->header("call-id"); id && *id != call_id) continue;
            return m;
        }
        return std::nullopt;
    }
    std::string invite(std::string_view codecs_line = "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000",
                       std::string_view extra_headers = "") const {
        const std::string body = fmt::format("v=0\r\no=- 1 1 IN IP4 {0}\r\ns=-\r\nc=IN IP4 {0}\r\nt=0 0\r\n{1}\r\n", local, codecs_line);
        return fmt::format(
            "INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP {0}:{1};branch=z9hG4bK{2}\r\n"
            "From: <sip:+40722000111@{0}>;tag=uac{2}\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: {2}@{0}\r\n"
            "CSeq: 1 INVITE\r\nContact: <sip:uac@{0}:{1}>\r\nMax-Forwards: 70\r\n{5}Content-Type: application/sdp\r\n"
            "Content-Length: {3}\r\n\r\n{4}",
            local, port, branch, body.size(), body, extra_headers);
    }
    // A request inside the call this client placed; `to` is the To of the answer (with its tag).
    std::string in_dialog(std::string_view method, int cseq, const std::string& to, const std::string& body = {}) const {
        return fmt::format(
            "{0} sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP {1}:{2};branch=z9hG4bK{3}{4}\r\n"
            "From: <sip:+40722000111@{1}>;tag=uac{3}\r\nTo: {5}\r\nCall-ID: {3}@{1}\r\nCSeq: {4} {0}\r\n"
            "Contact: <sip:uac@{1}:{2}>\r\nMax-Forwards: 70\r\n{6}Content-Length: {7}\r\n\r\n{8}",
            method, local, port, branch, cseq, to, body.empty() ? "" : "Content-Type: application/sdp\r\n",
            body.size(), body);
    }
    // Answers a request the user agent sent us.
    void answer(const SipEndpoint& to, const SipMessage& request, std::uint16_t code) const {
        std::string text = fmt::format("SIP/2.0 {} {}\r\n", code, reason_phrase(code));
        for (const auto& via : request.all("via")) text += "Via: " + via + "\r\n";
        text += fmt::format("From: {}\r\nTo: {}\r\nCall-ID: {}\r\nCSeq: {}\r\nContent-Length: 0\r\n\r\n",
                            request.header("from").value_or(""), request.header("to").value_or(""),
                            request.header("call-id").value_or(""), request.header("cseq").value_or(""));
        send(to, text);
    }
    // The next request of `method` within `limit` (other messages meanwhile are skipped). Without
    // a limit: one that must come.
    std::optional<SipMessage> request(std::string_view method,
                                      std::chrono::milliseconds limit = vortell::test::kEventually) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto m = receive(200ms);
            if (m && m->method == method) return m;
        }
        return std::nullopt;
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

}  // namespace vortell::telephony::sip::testing
