// The rules of the stack loop on a manual clock, against a scripted registrar on loopback: the
// refresh at half the granted time, the retries 4 and 8 s after time-outs and 16, 32 and 60 s
// after refusals (the third time-out ends the attempt), a 423 followed at once, keep-alive misses,
// a change of the local address, the calls-off switch (deregistration, calls drained, back on)
// and the stop's deregistration.
//
// Everything of the user agent runs on one io_context that only this thread runs, and the clock
// moves only when the test moves it: what the loop waits for is read from the clock
// (`next_deadline`), never guessed from real time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "platform/runtime/clock.h"
#include "telephony/sip/call.h"
#include "telephony/sip/failure_texts.h"
#include "telephony/sip/ua.h"
#include "wait.h"

namespace vortell::telephony::sip {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Time = runtime::Clock::time_point;

// A registrar on 127.0.0.1 that answers REGISTERs as scripted (then 200s granting 120 s) and
// OPTIONS with 200 unless told to drop them. It notes each request once (retransmissions are
// answered again, or dropped again) with the manual clock's time at its arrival.
class FakeRegistrar {
public:
    struct Reply {
        std::uint16_t code = 200;
        std::uint32_t grant = 120;
        std::string extra;  // header lines, CRLF-ended
        bool drop = false;
    };
    struct Seen {
        std::string method;
        std::string expires;
        Time at;
    };

    explicit FakeRegistrar(runtime::Clock& clock) : clock_(clock) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{0, 10000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeRegistrar() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    void script(std::vector<Reply> replies) {
        std::lock_guard lock(mu_);
        for (auto& r : replies) script_.push_back(std::move(r));
    }
    std::vector<Seen> seen(std::string_view method) const {
        std::lock_guard lock(mu_);
        std::vector<Seen> out;
        for (const auto& s : seen_) {
            if (s.method == method) out.push_back(s);
        }
        return out;
    }
    std::size_t count(std::string_view method) const { return seen(method).size(); }

    std::uint16_t port = 0;
    std::atomic<bool> drop_options{false};

private:
    void serve() {
        char buf[65536];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            auto m = parse_message(std::string_view(buf, static_cast<std::size_t>(n)));
            if (!m || !m->is_request()) continue;
            const std::string key = m->header("call-id").value_or("") + " " + m->header("cseq").value_or("");
            std::string answer;
            {
                std::lock_guard lock(mu_);
                auto it = answers_.find(key);
                if (it == answers_.end()) {
                    seen_.push_back(Seen{m->method, m->header("expires").value_or(""), clock_.now()});
                    it = answers_.emplace(key, decide(*m)).first;
                }
                answer = it->second;
            }
            if (!answer.empty()) ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    // REQUIRES: mu_ is held. Empty: no answer.
    std::string decide(const SipMessage& m) {
        Reply reply;
        if (m.method == "REGISTER" && !script_.empty()) {
            reply = script_.front();
            script_.pop_front();
        }
        if (m.method == "OPTIONS" && drop_options) reply.drop = true;
        if (m.method != "REGISTER" && m.method != "OPTIONS") reply.drop = true;
        if (reply.drop) return {};
        std::string text = fmt::format("SIP/2.0 {} {}\r\n", reply.code, reason_phrase(reply.code));
        for (const auto& via : m.all("via")) text += "Via: " + via + "\r\n";
        text += fmt::format("From: {}\r\nTo: {};tag=reg\r\nCall-ID: {}\r\nCSeq: {}\r\n", m.header("from").value_or(""),
                            m.header("to").value_or(""), m.header("call-id").value_or(""),
                            m.header("cseq").value_or(""));
        if (m.method == "REGISTER" && reply.code == 200 && m.header("expires") != "0") {
            text += fmt::format("Contact: <{}>;expires={}\r\n", addr_uri(m.header("contact").value_or("")), reply.grant);
        }
        text += reply.extra;
        text += "Content-Length: 0\r\n\r\n";
        return text;
    }

    runtime::Clock& clock_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::deque<Reply> script_;                  // GUARDED_BY(mu_)
    std::vector<Seen> seen_;                    // GUARDED_BY(mu_)
    std::map<std::string, std::string> answers_;  // GUARDED_BY(mu_)
};

class StackLoop : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_app_lang(i18n::UiLanguage::en);
        auto host = std::make_shared<UaHost>();
        host->executor = io_.get_executor();
        host->blocking = &pool_;
        host->clock = &clock_;
        host->emit_status = [this](const SipStatusEvent& e) {
            std::lock_guard lock(mu_);
            statuses_.push_back(e.status);
        };
        host->settings = [] { return models::Settings{}; };
        host_ = host;
    }

    void TearDown() override {
        if (rt_ && result_.valid() && !ready()) {
            rt_->cancel.cancel();
            settle([&] { return ready(); });
            // Any wait the stop still has left (a deregistration nobody answers) runs out.
            for (int i = 0; i < 10 && !ready(); ++i) advance(1s);
        }
        rt_.reset();
        stack_.reset();
        io_.poll();
        pool_.join();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }

    static SipConfig config() {
        SipConfig c;
        c.server = "127.0.0.1";
        c.username = "100";
        c.register_expires = 600;
        c.keepalive = false;
        c.keepalive_interval_s = 3600;  // no keep-alive ticks unless a test wants them
        return c;
    }

    // Builds the stack towards the registrar and starts the loop. `local_ip` stands for the
    // address the transports were bound for (another one than the route's: the address moved).
    void start(SipConfig c, std::optional<IpAddress> local_ip = std::nullopt) {
        c.port = registrar_.port;
        rt_ = std::make_shared<Runtime>(host_, AccountSpec{"acct", "Test", c, "secret", SipAccountKind::generic}, 0);
        rt_->cancel_wakes = rt_->cancel.token().on_cancel([r = rt_.get()] { r->wake(); });
        auto building = asio::co_spawn(
            io_, build_stack(*host_, rt_->spec, Target{"127.0.0.1", registrar_.port}, rt_->strand, false),
            asio::use_future);
        ASSERT_TRUE(settle([&] { return building.wait_for(0s) == std::future_status::ready; }));
        auto built = building.get();
        ASSERT_TRUE(built) << built.error();
        stack_ = std::make_shared<Stack>();
        stack_->endpoint = built->endpoint;
        stack_->contact = built->contact;
        stack_->local_ip = local_ip.value_or(built->local_ip);
        stack_->server = built->server;
        rt_->set_local_ip(stack_->local_ip);
        result_ = asio::co_spawn(rt_->strand, run_stack(rt_, stack_), asio::use_future);
    }

    // Runs the user agent's work until `done` holds; false after `kEventually` of real time.
    bool settle(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + vortell::test::kEventually;
        while (std::chrono::steady_clock::now() < until) {
            io_.poll();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        io_.poll();
        return done();
    }
    // Until the loop waits for a timer due `after` from now.
    bool waits(runtime::Clock::duration after) {
        const Time at = clock_.now() + after;
        return settle([&] { return clock_.next_deadline() == at; });
    }
    bool registers(std::size_t n) {
        return settle([&] { return registrar_.count("REGISTER") >= n; });
    }
    void advance(runtime::Clock::duration d) {
        clock_.advance(d);
        io_.poll();
    }
    bool ready() { return result_.wait_for(0s) == std::future_status::ready; }
    std::optional<SipRegStatus> last_status() {
        std::lock_guard lock(mu_);
        if (statuses_.empty()) return std::nullopt;
        return statuses_.back();
    }
    Time t(std::chrono::seconds s) const { return Time{} + s; }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    runtime::ManualClock clock_{&io_};
    asio::thread_pool pool_{1};
    FakeRegistrar registrar_{clock_};
    std::shared_ptr<UaHost> host_;
    std::shared_ptr<Runtime> rt_;
    std::shared_ptr<Stack> stack_;
    std::future<std::optional<std::string>> result_;
    std::mutex mu_;
    std::vector<SipRegStatus> statuses_;
};

TEST_F(StackLoop, RefreshesAtHalfTheGrantAndRetriesOnTheirSchedule) {
    using R = FakeRegistrar::Reply;
    registrar_.script({R{200, 120}, R{.drop = true}, R{.drop = true}, R{403}, R{403}, R{403}, R{403},
                       R{.drop = true}});
    start(config());
    ASSERT_TRUE(registers(1));
    // A grant of 120 s is refreshed after 60 s.
    ASSERT_TRUE(waits(60s));
    EXPECT_EQ(last_status()->state, SipRegState::registered);
    EXPECT_EQ(last_status()->expires_s, 120u);
    advance(60s);
    ASSERT_TRUE(registers(2));
    // Unanswered: 35 s, then again 4 s later; unanswered again: 8 s later.
    ASSERT_TRUE(waits(35s));
    advance(35s);
    ASSERT_TRUE(waits(4s));
    EXPECT_EQ(last_status()->error.value().str(), "The SIP server didn't respond within 35 s.");
    advance(4s);
    ASSERT_TRUE(registers(3));
    advance(35s);
    ASSERT_TRUE(waits(8s));
    advance(8s);
    // Refused: 16, 32, then 60 s (the time-outs before stay counted).
    std::size_t n = 4;
    for (const auto wait : {16s, 32s, 60s, 60s}) {
        ASSERT_TRUE(registers(n));
        ASSERT_TRUE(waits(wait)) << wait.count();
        EXPECT_EQ(last_status()->status_code, 403);
        advance(wait);
        ++n;
    }
    // A third time-out on UDP ends the attempt: the supervisor reconnects.
    ASSERT_TRUE(registers(n));
    ASSERT_TRUE(waits(35s));
    advance(35s);
    ASSERT_TRUE(settle([&] { return ready(); }));
    EXPECT_EQ(result_.get(), std::optional<std::string>("timeout"));
    const auto seen = registrar_.seen("REGISTER");
    const std::vector<Time> expected{t(0s),   t(60s),  t(99s),  t(142s),
                                     t(158s), t(190s), t(250s), t(310s)};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].at, expected[i]) << "REGISTER " << i;
}

TEST_F(StackLoop, Follows423AtOnceAndDeregistersWhenStopped) {
    using R = FakeRegistrar::Reply;
    registrar_.script({R{423, 0, "Min-Expires: 1800\r\n"}, R{200, 1800}, R{200, 1800}});
    start(config());
    ASSERT_TRUE(registers(2));
    const auto seen = registrar_.seen("REGISTER");
    EXPECT_EQ(seen[0].expires, "600");
    EXPECT_EQ(seen[1].expires, "1800");
    EXPECT_EQ(seen[1].at, seen[0].at);  // at once
    ASSERT_TRUE(waits(900s));
    advance(900s);
    ASSERT_TRUE(registers(3));
    EXPECT_EQ(registrar_.seen("REGISTER")[2].expires, "1800");  // the raised expiry stays
    ASSERT_TRUE(waits(900s));
    // Stopped: the binding is removed and the loop ends as asked.
    rt_->cancel.cancel();
    ASSERT_TRUE(registers(4));
    EXPECT_EQ(registrar_.seen("REGISTER")[3].expires, "0");
    ASSERT_TRUE(settle([&] { return ready(); }));
    EXPECT_EQ(result_.get(), std::nullopt);
}

TEST_F(StackLoop, TwoUnansweredKeepAlivesInARowRegisterAgainAtOnce) {
    using R = FakeRegistrar::Reply;
    registrar_.script({R{200, 3600}});
    SipConfig c = config();
    c.keepalive = true;
    c.keepalive_interval_s = 30;
    start(c);
    ASSERT_TRUE(registers(1));
    ASSERT_TRUE(waits(30s));
    // Answered: back to waiting a whole interval.
    advance(30s);
    ASSERT_TRUE(settle([&] { return registrar_.count("OPTIONS") == 1; }));
    ASSERT_TRUE(waits(30s));
    // Unanswered: its 10 s, then the next probe an interval later.
    registrar_.drop_options = true;
    advance(30s);
    ASSERT_TRUE(settle([&] { return registrar_.count("OPTIONS") == 2; }));
    ASSERT_TRUE(waits(10s));
    advance(10s);
    ASSERT_TRUE(waits(30s));
    // Answered again: the miss is forgotten.
    registrar_.drop_options = false;
    advance(30s);
    ASSERT_TRUE(settle([&] { return registrar_.count("OPTIONS") == 3; }));
    ASSERT_TRUE(waits(30s));
    registrar_.drop_options = true;
    advance(30s);
    ASSERT_TRUE(waits(10s));
    advance(10s);
    ASSERT_TRUE(waits(30s));
    EXPECT_EQ(registrar_.count("REGISTER"), 1u);
    // The second miss in a row: REGISTER at once.
    advance(30s);
    ASSERT_TRUE(waits(10s));
    const Time second_miss = clock_.now() + 10s;
    advance(10s);
    ASSERT_TRUE(registers(2));
    EXPECT_EQ(registrar_.seen("REGISTER")[1].at, second_miss);
}

// A laptop that slept: its monotonic clock stood still while the registrar's binding ran out.
TEST_F(StackLoop, AMachineThatSleptRegistersAgainAtTheNextTick) {
    using R = FakeRegistrar::Reply;
    registrar_.script({R{200, 3600}, R{200, 3600}});
    SipConfig c = config();
    c.keepalive_interval_s = 30;
    start(c);
    ASSERT_TRUE(registers(1));
    ASSERT_TRUE(waits(30s));
    // A short nap changes nothing.
    clock_.suspend(1s);
    advance(30s);
    ASSERT_TRUE(waits(30s));
    EXPECT_EQ(registrar_.count("REGISTER"), 1u);
    // Two hours asleep, half an hour before the refresh was due: registered again at the next tick.
    clock_.suspend(2h);
    const Time tick = clock_.now() + 30s;
    advance(30s);
    ASSERT_TRUE(registers(2));
    EXPECT_EQ(registrar_.seen("REGISTER")[1].at, tick);
    // Then the ordinary ticks again.
    ASSERT_TRUE(waits(30s));
    advance(30s);
    ASSERT_TRUE(waits(30s));
    EXPECT_EQ(registrar_.count("REGISTER"), 2u);
}

TEST_F(StackLoop, AChangedLocalAddressEndsTheAttempt) {
    SipConfig c = config();
    c.keepalive_interval_s = 30;  // keep-alive itself off: the address is still checked
    start(c, boost::asio::ip::make_address("127.0.0.2"));
    ASSERT_TRUE(registers(1));
    ASSERT_TRUE(waits(30s));
    advance(30s);
    ASSERT_TRUE(settle([&] { return ready(); }));
    EXPECT_EQ(result_.get(), std::optional<std::string>("adresa IP locală s-a schimbat"));
    EXPECT_EQ(registrar_.count("OPTIONS"), 0u);
}

TEST_F(StackLoop, CallsOffDeregistersWaitsForTheLastCallAndCanBeUndone) {
    start(config());
    ASSERT_TRUE(registers(1));
    ASSERT_TRUE(waits(60s));
    // One call in progress (only counted here).
    SipCall::Init init;
    init.key = "call-1";
    init.runtime = rt_;
    rt_->insert_call("call-1", std::make_shared<SipCall>(std::move(init)));

    rt_->held = true;
    rt_->wake();
    ASSERT_TRUE(registers(2));
    EXPECT_EQ(registrar_.seen("REGISTER")[1].expires, "0");
    ASSERT_TRUE(settle([&] { return last_status()->state == SipRegState::disabled; }));
    // The call goes on: the loop looks again every 300 ms.
    ASSERT_TRUE(waits(300ms));
    advance(300ms);
    ASSERT_TRUE(waits(300ms));
    EXPECT_FALSE(ready());
    // Calls on again before the call ended: registering, and a REGISTER at once.
    rt_->held = false;
    rt_->wake();
    ASSERT_TRUE(registers(3));
    EXPECT_EQ(registrar_.seen("REGISTER")[2].expires, "600");
    ASSERT_TRUE(waits(60s));
    // Off again; the call ends: the loop ends as asked within 300 ms, deregistered once.
    rt_->held = true;
    rt_->wake();
    ASSERT_TRUE(registers(4));
    ASSERT_TRUE(waits(300ms));
    rt_->remove_call("call-1");
    advance(300ms);
    ASSERT_TRUE(settle([&] { return ready(); }));
    EXPECT_EQ(result_.get(), std::nullopt);
    EXPECT_EQ(registrar_.count("REGISTER"), 4u);
}

}  // namespace
}  // namespace vortell::telephony::sip
