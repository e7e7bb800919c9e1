// What carriers and strangers do to a running user agent, against real peers on loopback: a lost
// 200 to a re-INVITE (sipp) and a repeated re-INVITE; digest challenges to our REFER and BYE
// (sipp); the To tag of a 487 (sipp); a 200 never acknowledged over TCP (sipp); a burst of forged
// INVITEs from another address; malformed INVITEs and unusable offers; faults of the program at
// each step of an admission and a numbers lookup that fails; bursts of INVITEs against the call
// limit; forged RTP after the caller's silence; the caller's own Twilio call of a call Twilio
// placed over SIP; and the stop of a user agent with a call up (sipp).
#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>

#include <boost/asio/detached.hpp>

#include "core/log.h"
#include "platform/runtime/clock.h"
#include "telephony/sip/call.h"
#include "telephony/sip/rtp.h"
#include "telephony/sip/signalling_thread.h"
#include "thread_times.h"
#include "user_agent_support.h"

namespace vortell::telephony::sip {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeSession;
using testing::Peer;
using testing::SipUserAgent;
using testing::Uac;

// The messages of sipp's message log (-trace_msg) that it received.
std::vector<std::string> received_messages(const std::string& log) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = log.find("message received", at)) != std::string::npos) {
        const auto start = log.find("\n\n", at);
        const auto end = log.find("-----------------------------------------------", at);
        if (start == std::string::npos) break;
        out.push_back(log.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2));
        at = start;
    }
    return out;
}

// The text between "m=audio " and the next blank of an SDP body: the port.
std::uint16_t media_port(const std::string& sdp) {
    const auto at = sdp.find("m=audio ");
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(sdp.substr(at + 8)));
}

// Datagrams the kernel dropped for want of room in the receive buffer of the UDP socket bound to
// 127.0.0.1:`port` (the last column of /proc/net/udp); -1 when no such socket is listed.
long long udp_drops(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    const std::string local = fmt::format("0100007F:{:04X}", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address, last, field;
        fields >> slot >> address;
        if (address != local) continue;
        while (fields >> field) last = field;
        return std::stoll(last);
    }
    return -1;
}

// A UDP socket on `ip` that sends and receives RTP (blocking receives of up to 50 ms).
struct RtpSocket {
    explicit RtpSocket(const char* ip) : sock(ip) {}
    void send(std::uint16_t to_port, std::uint16_t seq, std::uint32_t ssrc) const {
        std::vector<std::uint8_t> payload(160, 0xFF);
        const auto packet = rtp::build(0, false, seq, seq * 160u, ssrc, payload);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to_port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::sendto(sock.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Datagrams that arrived within `limit`.
    int drain(std::chrono::milliseconds limit) const {
        int n = 0;
        char buf[2048];
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (::recv(sock.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                ++n;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return n;
    }
    Uac sock;  // only its socket is used
};

// The caller's Twilio call as the fake Twilio saw it.
class FakeTwilioCalls final : public TwilioCalls {
public:
    asio::awaitable<Result<void>> complete_call(std::string sid) override {
        record("complete " + sid);
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> dial(std::string sid, std::string number) override {
        record("dial " + sid + " " + number);
        co_return Result<void>{};
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void record(std::string what) {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(what));
    }
    mutable std::mutex mu_;
    std::vector<std::string> seen_;
};

class CallFaults : public SipUserAgent {
protected:
    // Places a call from `uac` and acknowledges its answer; the To of the answer, or empty.
    std::string answered_call(const Uac& uac, const SipEndpoint& ua, std::string_view media = "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000",
                              std::string_view extra = "") {
        uac.send(ua, uac.invite(media, extra));
        const auto answer = uac.final_answer("INVITE");
        EXPECT_TRUE(answer && answer->status == 200);
        if (!answer || answer->status != 200) return {};
        last_answer_ = *answer;
        const std::string to = answer->header("to").value_or("");
        uac.send(ua, uac.in_dialog("ACK", 1, to));
        return to;
    }
    SipMessage last_answer_;
    // For tests that hand it to the user agents: it outlives the runtime's last task.
    runtime::ManualClock manual_;
};

TEST_F(CallFaults, ReinviteAnswerIsRepeatedUntilItsAck) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    const std::string messages = dir_ + "/reinvite.messages";
    auto caller = sipp_caller(ua, "reinvite_unacked.xml", {"-trace_msg", "-message_file", messages});
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->wait(), 0) << testing::read_file(dir_ + "/reinvite_unacked.xml.log");
    // The 200 to the refresh came again while the caller withheld its ACK, and the call lived on
    // until the caller's BYE.
    int answers = 0;
    for (const auto& m : received_messages(testing::read_file(messages))) {
        if (m.starts_with("SIP/2.0 200") && m.find("CSeq: 2 INVITE") != std::string::npos) ++answers;
    }
    EXPECT_GE(answers, 2) << testing::read_file(messages);
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
    EXPECT_FALSE(session_->stopped());
}

TEST_F(CallFaults, CopyOfAReinviteGetsTheSameAnswer) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    Uac uac("127.0.0.1");
    const std::string to = answered_call(uac, ua);
    ASSERT_FALSE(to.empty());
    const std::string offer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
        "a=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";
    const std::string reinvite = uac.in_dialog("INVITE", 2, to, offer);
    uac.send(ua, reinvite);
    const auto first = uac.final_answer("INVITE");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    // The caller lost it and sends the same re-INVITE again: the same answer, not a second one.
    uac.send(ua, reinvite);
    const auto again = uac.final_answer("INVITE");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->header("to"), first->header("to"));
    EXPECT_EQ(again->body, first->body);
    EXPECT_NE(first->body.find("a=recvonly"), std::string::npos);
    // Without an ACK it keeps coming; after the ACK it stops. The user agent handles a call's
    // messages in their order: once a request sent after the ACK is answered, the ACK was seen,
    // and a copy of the answer sent before it has been read (and skipped) on the way.
    const auto repeated = uac.final_answer("INVITE");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->body, first->body);
    uac.send(ua, uac.in_dialog("ACK", 2, to));
    uac.send(ua, uac.in_dialog("OPTIONS", 3, to));
    const auto options = uac.final_answer("OPTIONS");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    EXPECT_FALSE(uac.final_answer("INVITE", 2500ms));
    EXPECT_FALSE(session_->hung_up());
    uac.send(ua, uac.in_dialog("BYE", 4, to));
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
}

// Over UDP the 200 to a re-INVITE is sent again T1 (500 ms) after it, then twice that after the
// first repeat, until its ACK. Each repeat comes within its interval of the one before, give or
// take what the threads that carry it waited for a CPU meanwhile: the signalling's own thread
// (as in the application), whose timer sends it, and this one, which receives it.
TEST_F(CallFaults, AReinvitesAnswerIsRepeatedAtT1ThenTwiceThat) {
    host_->signalling = signalling_executor();
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    const auto signalling = vortell::test::threads_named("vortell-sip");
    ASSERT_EQ(signalling.size(), 1u);
    Uac uac("127.0.0.1");
    const std::string to = answered_call(uac, ua);
    ASSERT_FALSE(to.empty());
    const std::string offer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
        "a=rtpmap:0 PCMU/8000\r\n";
    const auto carrying = [&] { return vortell::test::RunWindow::of_threads({signalling[0], vortell::test::this_thread_tid()}); };
    auto window = carrying();
    uac.send(ua, uac.in_dialog("INVITE", 2, to, offer));
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<std::chrono::nanoseconds> waited;
    std::optional<SipMessage> first;
    for (int i = 0; i < 3; ++i) {
        const auto answer = uac.final_answer("INVITE");
        ASSERT_TRUE(answer) << "answer " << i;
        EXPECT_EQ(answer->status, 200);
        if (!first) first = *answer;
        EXPECT_EQ(answer->body, first->body);
        at.push_back(std::chrono::steady_clock::now());
        waited.push_back(window.waited());
        window = carrying();
    }
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    for (std::size_t i = 1; i < at.size(); ++i) {
        SCOPED_TRACE(i);
        const auto interval = at[i] - at[i - 1];
        const auto expected = 500ms * (1 << (i - 1));
        std::printf("repeat %zu came %lld ms after the answer before (the threads carrying it waited %lld ms, and "
                    "%lld ms before)\n",
                    i, static_cast<long long>(duration_cast<milliseconds>(interval).count()),
                    static_cast<long long>(duration_cast<milliseconds>(waited[i]).count()),
                    static_cast<long long>(duration_cast<milliseconds>(waited[i - 1]).count()));
        // Later only by what it waited for; sooner only by how late the one before was received.
        EXPECT_LE(interval, expected + waited[i] + 50ms);
        EXPECT_GE(interval + waited[i - 1], expected - 50ms);
    }
    uac.send(ua, uac.in_dialog("ACK", 2, to));
    uac.send(ua, uac.in_dialog("BYE", 3, to));
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
}

TEST_F(CallFaults, ChallengesToOurReferAndByeAreAnsweredOnce) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    std::promise<Result<void>> outcome;
    auto done = outcome.get_future();
    session_->on_attach = [this, &outcome](std::shared_ptr<CallControl> control) {
        auto transfer = [control, &outcome]() -> asio::awaitable<void> {
            auto result = co_await control->transfer("0700000000");
            control->ended(models::EndReasonKind::transferred, std::nullopt);
            outcome.set_value(std::move(result));
        };
        asio::co_spawn(rt_.executor(), std::move(transfer), asio::detached);
    };
    auto carrier = sipp_caller(ua, "challenge_in_call.xml", {});
    ASSERT_TRUE(carrier);
    ASSERT_EQ(done.wait_for(vortell::test::kEventually), std::future_status::ready);
    const auto result = done.get();
    EXPECT_TRUE(result) << result.error();
    // sipp saw both digest answers and the BYE it finally accepted.
    EXPECT_EQ(carrier->wait(), 0) << testing::read_file(dir_ + "/challenge_in_call.xml.log");
}

// A REFER transfer answers with its own outcome, bounded by the longest path, on a manual clock:
// 8 s of queued audio, 5 s without the caller's ACK, 9.9 s for the REFER's answer and a target
// that picks up at 50 s: the transfer succeeds then (the session waits longer than that), and the
// BYE follows at once. A transfer whose PBX never reports waits its 30 s, and the hang-up that
// follows waits 30 s from its own start before the BYE.
TEST_F(CallFaults, ATransferWaitsForItsOutcomeOnAManualClock) {
    auto& manual = manual_;
    host_->clock = &manual;
    Uac registrar("127.0.0.1");
    SipConfig config = udp_config(registrar.port);
    config.keepalive = false;  // nothing on the manual clock but the calls' own waits
    const auto account = add_account(config);
    const SipEndpoint ua = start(account);
    const auto reg = registrar.request("REGISTER");
    ASSERT_TRUE(reg);
    registrar.answer(ua, *reg, 200);  // granted 600 s: the refresh is far away

    struct Outcome {
        Result<void> result;
        runtime::Clock::duration took{};
    };
    std::atomic<bool> started{false};
    std::optional<std::promise<Outcome>> outcome;
    // A new session for the next call, which transfers as soon as it is attached (after queuing
    // `audio` of agent speech).
    auto arm = [&](std::chrono::seconds audio) {
        started = false;
        outcome.emplace();
        session_ = std::make_shared<FakeSession>();
        session_->on_attach = [&, audio](std::shared_ptr<CallControl> control) {
            auto transfer = [&, control, audio]() -> asio::awaitable<void> {
                if (audio.count() > 0) control->send_audio(std::vector<std::int16_t>(16000 * audio.count(), 100));
                const auto from = manual.now();
                started = true;
                auto result = co_await control->transfer("0700000000");
                const auto took = manual.now() - from;
                control->ended(models::EndReasonKind::transferred, std::nullopt);
                outcome->set_value({std::move(result), took});
            };
            asio::co_spawn(rt_.executor(), std::move(transfer), asio::detached);
        };
        return outcome->get_future();
    };
    // Real time until the transfer waits for the manual clock's `at`.
    auto waits_until = [&](runtime::Clock::time_point at) {
        return session_->wait_for([&] { return manual.next_deadline() == at; });
    };
    auto notify = [](const Uac& uac, const std::string& to, std::string_view frag) {
        const std::string body = "SIP/2.0 " + std::string(frag) + "\r\n";
        return fmt::format(
            "NOTIFY sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP {0}:{1};branch=z9hG4bK{2}n\r\n"
            "From: <sip:+40722000111@{0}>;tag=uac{2}\r\nTo: {3}\r\nCall-ID: {2}@{0}\r\nCSeq: 2 NOTIFY\r\n"
            "Contact: <sip:uac@{0}:{1}>\r\nEvent: refer\r\nSubscription-State: terminated;reason=noresource\r\n"
            "Content-Type: message/sipfrag;version=2.0\r\nContent-Length: {4}\r\n\r\n{5}",
            uac.local, uac.port, uac.branch, to, body.size(), body);
    };

    {
        SCOPED_TRACE("the target picks up at 50 s");
        auto done = arm(60s);
        Uac caller("127.0.0.1");
        caller.send(ua, caller.invite());
        const auto answer = caller.final_answer("INVITE");
        ASSERT_TRUE(answer && answer->status == 200);
        const std::string to = answer->header("to").value_or("");
        ASSERT_TRUE(session_->wait_for([&] { return started.load(); }));
        const auto t0 = manual.now();
        ASSERT_TRUE(waits_until(t0 + 50ms)) << "the queued audio";
        manual.advance(8s);
        ASSERT_TRUE(waits_until(t0 + 8s + 20ms)) << "the caller's ACK";
        manual.advance(5s);
        const auto refer = caller.request("REFER");
        ASSERT_TRUE(refer);
        caller.send(ua, caller.in_dialog("ACK", 1, to));
        manual.advance(9900ms);
        caller.answer(ua, *refer, 202);
        ASSERT_TRUE(waits_until(t0 + 22900ms + 50ms)) << "the target's answer";
        manual.advance(27100ms);  // 50 s after the transfer began
        ASSERT_TRUE(waits_until(t0 + 50s + 50ms));
        caller.send(ua, notify(caller, to, "200 OK"));
        const auto answered = caller.final_answer("NOTIFY");
        ASSERT_TRUE(answered && answered->status == 200);
        // The transfer looks at the report at its next poll (or the one after, when the report
        // was still on its way to the call): the clock moves on only while it waits for a poll.
        auto finished = [&] { return done.wait_for(0s) == std::future_status::ready; };
        for (int i = 0; i < 20 && !finished(); ++i) {
            const auto poll = manual.now() + 50ms;
            ASSERT_TRUE(session_->wait_for([&] { return finished() || manual.next_deadline() == poll; }));
            if (!finished()) manual.advance(50ms);
        }
        ASSERT_TRUE(finished());
        const auto got = done.get();
        EXPECT_TRUE(got.result) << got.result.error();
        EXPECT_GE(got.took, 50s);
        EXPECT_LT(got.took, 51s);
        const auto bye = caller.request("BYE");
        ASSERT_TRUE(bye) << "the BYE follows the report at once";
        caller.answer(ua, *bye, 200);
    }
    {
        SCOPED_TRACE("the PBX never reports");
        auto done = arm(0s);
        Uac caller("127.0.0.1");
        const std::string to = answered_call(caller, ua);
        ASSERT_FALSE(to.empty());
        // The REFER leaves once the caller's ACK is seen (looked at every 20 ms of the clock), and
        // after 5 s of it without one: 4 s of the clock give a busy machine's user agent a minute.
        std::optional<SipMessage> refer;
        for (int i = 0; i < 200 && !refer; ++i) {
            refer = caller.request("REFER", 300ms);
            if (!refer) manual.advance(20ms);
        }
        ASSERT_TRUE(refer);
        caller.answer(ua, *refer, 202);
        const auto accepted = manual.now();
        ASSERT_TRUE(waits_until(accepted + 50ms));
        manual.advance(kTransferOutcomeWait);
        ASSERT_EQ(done.wait_for(vortell::test::kEventually), std::future_status::ready);
        EXPECT_TRUE(done.get().result);
        // The hang-up waits for the report too, 30 s from when its own wait began.
        const auto hangup = manual.now();
        ASSERT_TRUE(waits_until(hangup + 50ms)) << "the hang-up's wait";
        EXPECT_FALSE(caller.request("BYE", 300ms)) << "the BYE left before the hang-up's wait ended";
        manual.advance(kTransferOutcomeWait - 100ms);
        ASSERT_TRUE(waits_until(hangup + kTransferOutcomeWait - 50ms));
        EXPECT_FALSE(caller.request("BYE", 300ms)) << "the BYE left before 30 s";
        manual.advance(100ms);
        const auto bye = caller.request("BYE");
        ASSERT_TRUE(bye) << "no BYE 30 s after the hang-up began";
        caller.answer(ua, *bye, 200);
    }
    // Stopped while the clock is still moved by the test: the de-registration is answered.
    std::thread answering([&] {
        if (auto r = registrar.request("REGISTER")) registrar.answer(ua, *r, 200);
    });
    agents_->shutdown_blocking(5s);
    answering.join();
}

// The admission work that reads the account's numbers and decides the route fails (here the
// settings cannot be read): the call is refused as a call for a number the account does not
// have, 404, and not with a server error.
TEST_F(CallFaults, AFailedAdmissionJobIsRefusedAsAnUnknownNumber) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    host_->settings = []() -> models::Settings { throw std::runtime_error("the settings cannot be read"); };
    Uac caller("127.0.0.1");
    caller.send(ua, caller.invite("m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000"));
    const auto answer = caller.final_answer("INVITE");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_TRUE(requests_.empty()) << "no session was started";
}

// Admission breaks after its blocking job (a hook throws): the INVITE still gets a final answer,
// 480 as for a session that did not start, and no call is left behind. Once the session has
// started and the call is answered, the call is hung up with a BYE instead and the session ends
// with an error stored in the interface language.
TEST_F(CallFaults, AnAdmissionThatBreaksStillAnswersItsInvite) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    {
        SCOPED_TRACE("the session's start throws");
        const StartSession starts = host_->start_session;
        host_->start_session = [](SessionRequest) -> asio::awaitable<Result<StartedSession>> {
            throw std::runtime_error("the engine broke");
            co_return StartedSession{};
        };
        Uac caller("127.0.0.1");
        caller.send(ua, caller.invite());
        const auto answer = caller.final_answer("INVITE");
        host_->start_session = starts;
        ASSERT_TRUE(answer) << "the INVITE got no final answer";
        EXPECT_EQ(answer->status, 480);
        EXPECT_EQ(agents_->live_runtime(account.id)->call_count(), 0u);
    }
    struct Case {
        i18n::UiLanguage lang;
        const char* stored;
    };
    for (const Case& c : {Case{i18n::UiLanguage::en, "Internal error: the call couldn't be taken."},
                          Case{i18n::UiLanguage::es, "Error interno: no se ha podido atender la llamada."}}) {
        SCOPED_TRACE(c.stored);
        i18n::set_app_lang(c.lang);
        session_ = std::make_shared<FakeSession>();
        session_->on_attach = [](std::shared_ptr<CallControl>) { throw std::runtime_error("the hand-over broke"); };
        Uac caller("127.0.0.1");
        const std::string to = answered_call(caller, ua);
        ASSERT_FALSE(to.empty());
        const auto bye = caller.request("BYE");
        ASSERT_TRUE(bye) << "the answered call was not hung up";
        caller.answer(ua, *bye, 200);
        ASSERT_TRUE(session_->wait_for([&] { return session_->failure().has_value(); }));
        EXPECT_EQ(session_->failure(), c.stored);
        EXPECT_TRUE(session_->wait_for([&] { return agents_->live_runtime(account.id)->call_count() == 0; }));
    }
}

// A fault of the program at any step of an admission: the INVITE still gets its final answer
// (480 before the answer; after it the call is hung up with a BYE), a session that had started
// ends as an error with the interface-language text, and nothing is left behind: no call, no
// place in the call limit. The 480 (or the BYE) goes out even when telling the session fails too.
TEST_F(CallFaults, AFaultAtAnyStepOfAnAdmissionEndsItCleanly) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    auto rt = agents_->live_runtime(account.id);
    ASSERT_TRUE(rt);
    struct Case {
        const char* point;
        bool answered;         // the 200 went out before the fault
        bool session;          // the agent's session had started
        bool failing_throws;   // telling the session of the failure throws as well
    };
    const Case cases[] = {
        {"routed", false, false, false},    {"slot", false, false, false},     {"offer", false, false, false},
        {"socket", false, false, false},    {"session", false, true, false},   {"ringing", false, true, false},
        {"answered", true, true, false},    {"registered", true, true, false}, {"session", false, true, true},
        {"answered", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", c.point, c.failing_throws ? ", the session's failure throws" : ""));
        session_ = std::make_shared<FakeSession>();
        session_->failing_throws = c.failing_throws;
        const std::string point = c.point;
        host_->test_fault = [point](std::string_view at) {
            if (at == point) throw std::runtime_error("a fault at " + point);
        };
        Uac caller("127.0.0.1");
        caller.send(ua, caller.invite());
        const auto answer = caller.final_answer("INVITE");
        ASSERT_TRUE(answer) << "the INVITE got no final answer";
        if (c.answered) {
            ASSERT_EQ(answer->status, 200);
            caller.send(ua, caller.in_dialog("ACK", 1, answer->header("to").value_or("")));
            const auto bye = caller.request("BYE");
            ASSERT_TRUE(bye) << "the answered call was not hung up";
            caller.answer(ua, *bye, 200);
        } else {
            EXPECT_EQ(answer->status, 480);
        }
        if (c.session) {
            EXPECT_TRUE(session_->wait_for([&] { return session_->failure().has_value(); }));
            EXPECT_EQ(session_->failure(), "Internal error: the call couldn't be taken.");
        } else {
            EXPECT_FALSE(session_->failure());
        }
        EXPECT_TRUE(session_->wait_for([&] { return rt->call_count() == 0 && rt->test_slots_held() == 0; }));
        host_->test_fault = nullptr;
    }
}

// The account's numbers cannot be read (a damaged database): the INVITE is refused as one for a
// number the account does not have, 404, and the log says why rather than only that the call
// matched none of 0 numbers.
TEST_F(CallFaults, ANumbersLookupThatFailsIsLoggedAsTheDatabaseError) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    ASSERT_TRUE(db_->with([](db::Conn& c) { return c.execute("DROP TABLE numbers"); }));
    log::TestCapture log("telephony.sip");
    Uac caller("127.0.0.1");
    caller.send(ua, caller.invite());
    const auto answer = caller.final_answer("INVITE");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(log.count("numerele conexiunii nu s-au putut citi"), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_TRUE(log.has("no such table: numbers")) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(starts(), 0u);
}

// INVITEs that arrive together (back to back, from the server's address) are all in admission at
// once, and the call limit holds for them too. 40 of them on a limit of 4 and on a limit of 1:
// exactly the limit answered 200 (none of the calls ends meanwhile), every other one a final 486
// without a session, and no status ever showing more calls than the limit. Once the calls end
// their places are free again, and a second burst, of 200, gets the same, none of it dropped by
// the kernel on the way.
TEST_F(CallFaults, ABurstOfInvitesNeverGoesPastTheCallLimit) {
    for (const std::uint32_t limit : {4u, 1u}) {
        SCOPED_TRACE(fmt::format("max_calls {}", limit));
        SipConfig config = udp_config(testing::free_udp_port());
        config.max_calls = limit;
        const auto account = add_account(config);
        const SipEndpoint ua = start(account);
        auto rt = agents_->live_runtime(account.id);
        ASSERT_TRUE(rt);
        for (int round = 1; round <= 2; ++round) {
            // The second burst is as large as a forger's: every INVITE of it must reach the user
            // agent, none dropped by the kernel while the signalling thread works on the others.
            const int kBurst = round == 1 ? 40 : 200;
            SCOPED_TRACE(fmt::format("burst {} of {}", round, kBurst));
            const std::size_t starts_before = starts();
            std::vector<std::unique_ptr<Uac>> callers;
            for (int i = 0; i < kBurst; ++i) callers.push_back(std::make_unique<Uac>("127.0.0.1"));
            for (const auto& c : callers) c->send(ua, c->invite());
            std::vector<std::pair<const Uac*, std::string>> answered;
            int busy = 0;
            for (const auto& c : callers) {
                const auto answer = c->final_answer("INVITE");
                ASSERT_TRUE(answer) << "every INVITE gets its final answer";
                if (answer->status == 200) {
                    const std::string to = answer->header("to").value_or("");
                    c->send(ua, c->in_dialog("ACK", 1, to));
                    answered.emplace_back(c.get(), to);
                } else {
                    EXPECT_EQ(answer->status, 486);
                    ++busy;
                }
            }
            EXPECT_EQ(answered.size(), limit);
            EXPECT_EQ(busy, kBurst - static_cast<int>(limit));
            EXPECT_EQ(starts() - starts_before, limit) << "a session only for the calls taken";
            EXPECT_TRUE(session_->wait_for([&] { return rt->call_count() == limit; }));
            for (const auto& [c, to] : answered) c->send(ua, c->in_dialog("BYE", 2, to));
            EXPECT_TRUE(session_->wait_for([&] { return rt->call_count() == 0 && rt->test_slots_held() == 0; }));
        }
        EXPECT_EQ(udp_drops(ua.port()), 0) << "INVITEs dropped by the kernel before the user agent read them";
        std::uint32_t most = 0;
        {
            std::lock_guard lock(mu_);
            for (const auto& e : events_) {
                if (e.account_id == account.id) most = std::max(most, e.status.active_calls);
            }
        }
        EXPECT_EQ(most, limit) << "no status ever showed more calls than the limit";
        run(agents_->stop(account.id, 3s));
    }
}

// Every way an admission can end gives its place in the call limit back: on a limit of 1, each of
// these is followed by a call that is answered.
TEST_F(CallFaults, EveryEndOfAnAdmissionGivesItsPlaceInTheLimitBack) {
    SipConfig config = udp_config(testing::free_udp_port());
    config.max_calls = 1;
    const auto account = add_account(config);
    const SipEndpoint ua = start(account);
    auto rt = agents_->live_runtime(account.id);
    ASSERT_TRUE(rt);
    // An INVITE of a fresh caller and its final answer's status (0: none).
    auto refused = [&](std::string_view media = "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000") {
        Uac caller("127.0.0.1");
        caller.send(ua, caller.invite(media));
        const auto answer = caller.final_answer("INVITE");
        return answer ? answer->status : 0;
    };
    struct Case {
        const char* name;
        std::function<void()> end_one;
    };
    const Case cases[] = {
        {"the offer refused", [&] { EXPECT_EQ(refused("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000"), 488); }},
        {"a session that did not start",
         [&] {
             refuse_start_ = true;
             EXPECT_EQ(refused(), 480);
             refuse_start_ = false;
         }},
        {"a fault of the program",
         [&] {
             host_->test_fault = [](std::string_view at) {
                 if (at == "ringing") throw std::runtime_error("a fault");
             };
             EXPECT_EQ(refused(), 480);
             host_->test_fault = nullptr;
         }},
        {"the caller gone while the session started",
         [&] {
             hold_start_ = true;
             const std::size_t before = starts();
             Uac caller("127.0.0.1");
             caller.send(ua, caller.invite());
             ASSERT_TRUE(session_->wait_for([&] { return starts() == before + 1; }));
             caller.send(ua, caller.cancel());
             const auto answer = caller.final_answer("INVITE");
             hold_start_ = false;
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->status, 487);
             EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
         }},
        {"a call the caller ended",
         [&] {
             Uac caller("127.0.0.1");
             const std::string to = answered_call(caller, ua);
             caller.send(ua, caller.in_dialog("BYE", 2, to));
         }},
        {"a call the session ended",
         [&] {
             session_->on_attach = [](std::shared_ptr<CallControl> control) {
                 control->ended(models::EndReasonKind::agent_hangup, std::nullopt);
             };
             Uac caller("127.0.0.1");
             ASSERT_FALSE(answered_call(caller, ua).empty());
             const auto bye = caller.request("BYE");
             ASSERT_TRUE(bye);
             caller.answer(ua, *bye, 200);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_ = std::make_shared<FakeSession>();
        c.end_one();
        ASSERT_TRUE(session_->wait_for([&] { return rt->call_count() == 0 && rt->test_slots_held() == 0; }));
        // The place is free: the next call is answered.
        session_ = std::make_shared<FakeSession>();
        Uac caller("127.0.0.1");
        const std::string to = answered_call(caller, ua);
        ASSERT_FALSE(to.empty());
        caller.send(ua, caller.in_dialog("BYE", 2, to));
        ASSERT_TRUE(session_->wait_for([&] { return rt->call_count() == 0; }));
    }
}

TEST_F(CallFaults, CancelBeforeRingingIsAnswered487WithATag) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    hold_start_ = true;  // no 180 yet
    auto caller = sipp_caller(ua, "cancel_before_ringing.xml", {});
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->wait(), 0) << testing::read_file(dir_ + "/cancel_before_ringing.xml.log");
    hold_start_ = false;
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
    EXPECT_FALSE(session_->attached());
}

TEST_F(CallFaults, UnacknowledgedAnswerOverTcpEndsTheCallWithABye) {
    host_->ack_wait = 1500ms;
    std::uint16_t port = 0;
    auto sipp = sipp_registrar("registrar_then_unacked_call.xml", port, /*tcp=*/true);
    ASSERT_TRUE(sipp);
    const auto account = add_account(udp_config(port, SipTransport::tcp));
    start(account);
    EXPECT_TRUE(session_->wait_for([&] { return session_->attached(); }));
    // No ACK came: the call is over for the session as for the carrier (sipp answered our BYE).
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
    EXPECT_EQ(sipp->wait(), 0) << testing::read_file(dir_ + "/registrar_then_unacked_call.xml.log");
    auto rt = agents_->live_runtime(account.id);
    ASSERT_TRUE(rt);
    EXPECT_TRUE(session_->wait_for([&] { return rt->call_count() == 0; }));
}

TEST_F(CallFaults, ForgedInvitesFromAStrangerGetOneAnswerAtMostAndLeaveNothingBehind) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    auto rt = agents_->live_runtime(account.id);
    ASSERT_TRUE(rt);
    Uac stranger("127.0.0.2");
    constexpr int kForged = 60;
    std::set<std::string> call_ids;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < kForged; ++i) {
        stranger.branch = random_token(10);
        call_ids.insert(stranger.branch + "@127.0.0.2");
        stranger.send(ua, stranger.invite());
    }
    // Everything that comes back: the first answer, then until 3 s after the burst and 1.5 s after
    // the last answer (a transaction would repeat its answer by then).
    std::map<std::string, int> answers;
    int total = 0;
    std::optional<std::chrono::steady_clock::time_point> last;
    auto until = sent + 3s;
    while (std::chrono::steady_clock::now() < until || (!last && std::chrono::steady_clock::now() < sent + vortell::test::kEventually)) {
        auto m = stranger.receive(100ms);
        if (!m) continue;
        ++total;
        last = std::chrono::steady_clock::now();
        until = std::max(until, *last + 1500ms);
        EXPECT_EQ(m->status, 403) << "no 100 Trying, nothing but the refusal";
        EXPECT_TRUE(header_param(m->header("to").value_or(""), "tag")) << "the refusal carries a tag";
        ++answers[m->header("call-id").value_or("")];
    }
    ASSERT_TRUE(last) << "no refusal at all";
    // A second's worth of answers for each second the burst was answered over: one, or more when
    // the machine made the user agent take longer over it.
    const auto seconds = static_cast<int>((*last - sent) / 1s) + 1;
    EXPECT_LE(total, seconds * static_cast<int>(AnswerBudget::kPerSecond)) << "answered over " << seconds << " s";
    for (const auto& [id, n] : answers) {
        EXPECT_TRUE(call_ids.contains(id)) << id;
        EXPECT_EQ(n, 1) << id;
    }
    // Nothing was kept for them: no transaction, no mark of an ended dialog, no session.
    auto kept = asio::co_spawn(rt->strand, [rt]() -> asio::awaitable<std::size_t> {
        auto ep = rt->test_endpoint();
        co_return ep ? ep->test_server_transactions() : 999;
    }, asio::use_future);
    EXPECT_EQ(kept.get(), 0u);
    EXPECT_EQ(rt->test_ended_count(), 0u);
    EXPECT_EQ(starts(), 0u);
}

TEST_F(CallFaults, MalformedInvitesAndUnusableOffersNeverBecomeCalls) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    struct Case {
        const char* name;
        std::function<std::string(const Uac&)> text;
        std::uint16_t expected;
    };
    // A well-formed INVITE of `uac` with one piece replaced.
    auto edited = [](std::string from, std::string to, std::string_view media = "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000") {
        return [from, to, media = std::string(media)](const Uac& uac) {
            std::string text = uac.invite(media);
            if (!from.empty()) {
                const auto at = text.find(from);
                if (at != std::string::npos) text.replace(at, from.size(), to);
            }
            // The Content-Length follows the body as edited.
            const auto body = text.size() - text.find("\r\n\r\n") - 4;
            const auto at = text.find("Content-Length: ");
            text.replace(at, text.find("\r\n", at) - at, "Content-Length: " + std::to_string(body));
            return text;
        };
    };
    auto content_length = [](std::string value) {
        return [value](const Uac& uac) {
            std::string text = uac.invite();
            const auto at = text.find("Content-Length: ");
            const auto end = text.find("\r\n", at);
            text.replace(at, end - at, "Content-Length: " + value);
            return text;
        };
    };
    const Case cases[] = {
        {"Content-Length -1", content_length("-1"), 400},
        {"Content-Length 2^32", content_length("4294967296"), 400},
        {"Content-Length abc", content_length("abc"), 400},
        {"CSeq abc", edited("CSeq: 1 INVITE", "CSeq: abc INVITE"), 400},
        {"CSeq 0", edited("CSeq: 1 INVITE", "CSeq: 0 INVITE"), 400},
        {"CSeq 2^32", edited("CSeq: 1 INVITE", "CSeq: 4294967296 INVITE"), 400},
        {"SIP/3.0", edited("INVITE sip:100@127.0.0.1 SIP/2.0", "INVITE sip:100@127.0.0.1 SIP/3.0"), 505},
        {"http: Request-URI", edited("INVITE sip:100@127.0.0.1 SIP/2.0", "INVITE http://127.0.0.1/ SIP/2.0"), 416},
        {"no Contact", edited("Contact: <sip:uac@", "X-Was-Contact: <sip:uac@"), 400},
        {"audio port 0", edited("", "", "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000"), 488},
        {"payload type 200 only", edited("", "", "m=audio 40000 RTP/AVP 200\r\na=rtpmap:200 PCMU/8000"), 488},
        {"no connection address", edited("c=IN IP4 127.0.0.1\r\n", ""), 488},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Uac uac("127.0.0.1");
        uac.send(ua, c.text(uac));
        const auto answer = uac.final_answer("INVITE");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.expected);
        EXPECT_TRUE(header_param(answer->header("to").value_or(""), "tag"));
    }
    EXPECT_EQ(starts(), 0u);
    EXPECT_FALSE(session_->attached());
}

TEST_F(CallFaults, ForgedRtpAfterTheCallersSilenceDoesNotMoveTheAudio) {
    const auto account = add_account(udp_config(testing::free_udp_port()));
    const SipEndpoint ua = start(account);
    RtpSocket phone("127.0.0.1");
    RtpSocket forger("127.0.0.2");
    Uac uac("127.0.0.1");
    const std::string to =
        answered_call(uac, ua, fmt::format("m=audio {} RTP/AVP 0\r\na=rtpmap:0 PCMU/8000", phone.sock.port));
    ASSERT_FALSE(to.empty());
    const std::uint16_t ours = media_port(last_answer_.body);
    ASSERT_NE(ours, 0);
    ASSERT_TRUE(session_->wait_for([&] { return session_->attached(); }));
    for (std::uint16_t seq = 1; seq <= 5; ++seq) phone.send(ours, seq, 0x1111);
    EXPECT_TRUE(vortell::test::eventually([&] { return phone.drain(50ms) > 0; })) << "the agent's audio goes to the phone";
    ASSERT_TRUE(session_->wait_for([&] { return session_->audio_frames() > 0; }));
    // The caller is silent and so is the phone; 3 s later a stranger sends a run of its own.
    std::this_thread::sleep_for(3s);
    const std::size_t heard = session_->audio_frames();
    for (std::uint16_t seq = 100; seq < 110; ++seq) {
        forger.send(ours, seq, 0x2222);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(forger.drain(500ms), 0) << "the agent's audio stays with the phone";
    EXPECT_TRUE(vortell::test::eventually([&] { return phone.drain(50ms) > 0; }));
    EXPECT_EQ(session_->audio_frames(), heard) << "the stranger's audio never reaches the agent";
    // The phone speaks again: still its call.
    for (std::uint16_t seq = 6; seq <= 8; ++seq) phone.send(ours, seq, 0x1111);
    EXPECT_TRUE(session_->wait_for([&] { return session_->audio_frames() > heard; }));
    uac.send(ua, uac.in_dialog("BYE", 2, to));
    EXPECT_TRUE(session_->wait_for([&] { return session_->hung_up(); }));
}

TEST_F(CallFaults, TwilioPlacedCallsUseTheCallersTwilioCall) {
    auto twilio = std::make_shared<FakeTwilioCalls>();
    host_->twilio = [twilio]() -> Result<std::shared_ptr<TwilioCalls>> { return twilio; };
    std::vector<UnansweredCall> alerts;
    host_->alert_unanswered = [this, &alerts](const UnansweredCall& call) {
        std::lock_guard lock(mu_);
        alerts.push_back(call);
    };
    SipConfig c = udp_config(testing::free_udp_port());
    c.transfer_mode = TransferMode::rest_twilio;
    const auto account = add_account(c, true, SipAccountKind::twilio);
    const SipEndpoint ua = start(account);
    const std::string sid = "CA" + std::string(32, 'a');
    const std::string parent = "X-Vortell-ParentSid: " + sid + "\r\n";

    // The agent transfers: Twilio dials the target on the caller's call, the SIP leg gets a BYE,
    // and the caller's call is not completed (it now carries the caller to the target).
    std::promise<Result<void>> outcome;
    auto done = outcome.get_future();
    session_->on_attach = [this, &outcome](std::shared_ptr<CallControl> control) {
        auto transfer = [control, &outcome]() -> asio::awaitable<void> {
            auto result = co_await control->transfer(" +40 700 000 000 ");
            if (result) control->ended(models::EndReasonKind::transferred, std::nullopt);
            outcome.set_value(std::move(result));
        };
        asio::co_spawn(rt_.executor(), std::move(transfer), asio::detached);
    };
    {
        Uac uac("127.0.0.1");
        ASSERT_FALSE(answered_call(uac, ua, "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000", parent).empty());
        ASSERT_EQ(done.wait_for(vortell::test::kEventually), std::future_status::ready);
        const auto result = done.get();
        EXPECT_TRUE(result) << result.error();
        const auto bye = uac.request("BYE");
        ASSERT_TRUE(bye);
        uac.answer(ua, *bye, 200);
    }
    // The agent hangs up: BYE, then the caller's Twilio call is completed.
    session_ = std::make_shared<FakeSession>();
    session_->on_attach = [](std::shared_ptr<CallControl> control) {
        control->ended(models::EndReasonKind::agent_hangup, std::nullopt);
    };
    {
        Uac uac("127.0.0.1");
        ASSERT_FALSE(answered_call(uac, ua, "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000", parent).empty());
        const auto bye = uac.request("BYE");
        ASSERT_TRUE(bye);
        uac.answer(ua, *bye, 200);
        EXPECT_TRUE(session_->wait_for([&] { return twilio->seen().size() == 2; }));
    }
    // No agent can take the call: Twilio sends the caller to the owner's phone, the owner's alert
    // says so, and the INVITE is still refused.
    refuse_start_ = true;
    {
        std::lock_guard lock(mu_);
        settings_.alert_phone = "+40711111111";
    }
    {
        Uac uac("127.0.0.1");
        uac.send(ua, uac.invite("m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000", parent));
        const auto answer = uac.final_answer("INVITE");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 480);
    }
    const std::vector<std::string> expected{"dial " + sid + "  +40 700 000 000 ", "complete " + sid,
                                            "dial " + sid + " +40711111111"};
    EXPECT_EQ(twilio->seen(), expected);
    std::lock_guard lock(mu_);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].rescued);
    EXPECT_EQ(alerts[0].agent_name, "Ana");
}

// Callers still ringing while their calls are set up (the agent's session still starting) get
// their final answer at once when the application's stop begins, or when the user agent itself
// stops, never rings on after it has gone; an INVITE that comes after the application's stop
// began is refused at once; a session that starts after its caller was refused hears that the
// application stopped.
TEST_F(CallFaults, CallersStillBeingSetUpAreRefusedAtOnceAtAStop) {
    for (const bool application : {false, true}) {  // the application's stop closes every later user agent too
        SCOPED_TRACE(application ? "the application stops" : "the user agent stops");
        session_ = std::make_shared<FakeSession>();
        const auto account = add_account(udp_config(testing::free_udp_port()));
        const SipEndpoint ua = start(account);
        const std::size_t before = starts();
        hold_start_ = true;
        std::vector<std::unique_ptr<Uac>> ringing;
        for (int i = 0; i < 2; ++i) {
            ringing.push_back(std::make_unique<Uac>("127.0.0.1"));
            ringing.back()->send(ua, ringing.back()->invite());
        }
        ASSERT_TRUE(session_->wait_for([&] { return starts() == before + 2; }));
        const auto stop_at = std::chrono::steady_clock::now();
        if (application) {
            agents_->close_for_calls();
        } else {
            run(agents_->stop(account.id, 4s));
        }
        for (const auto& caller : ringing) {
            const auto answer = caller->final_answer("INVITE", 5s);
            ASSERT_TRUE(answer) << "a caller rang on after the stop";
            EXPECT_EQ(answer->status, 480);
            EXPECT_TRUE(header_param(answer->header("to").value_or(""), "tag"));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 5s);
        if (application) {
            Uac late("127.0.0.1");
            late.send(ua, late.invite());
            const auto answer = late.final_answer("INVITE", 5s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 480);
            EXPECT_EQ(starts(), before + 2) << "a session was asked for a call that came during the stop";
        }
        hold_start_ = false;
        EXPECT_TRUE(session_->wait_for([&] { return session_->stopped() == models::EndReasonKind::app_stopped; }));
        EXPECT_FALSE(session_->attached());
        if (application) run(agents_->stop(account.id, 4s));
    }
}

TEST_F(CallFaults, StopEndsEachCallWithOneByeAndThenDeregisters) {
    std::uint16_t port = 0;
    auto sipp = sipp_registrar("registrar_call_stop.xml", port);
    ASSERT_TRUE(sipp);
    const auto account = add_account(udp_config(port));
    start(account);
    ASSERT_TRUE(session_->wait_for([&] { return session_->attached(); }))
        << testing::read_file(dir_ + "/registrar_call_stop.xml.log");
    run(agents_->stop(account.id, 4s));
    // sipp saw one BYE, then the REGISTER with Expires 0, in that order.
    EXPECT_EQ(sipp->wait(), 0) << testing::read_file(dir_ + "/registrar_call_stop.xml.log");
    EXPECT_EQ(session_->stopped(), models::EndReasonKind::app_stopped);
}

}  // namespace
}  // namespace vortell::telephony::sip
