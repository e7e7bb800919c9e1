// The pure pieces of the SIP user agent: reading messages and their header values, stream
// framing, the debug log's masking, digest answers (RFC 2617's own example), what a registrar's
// answer grants, the transfer report of a sipfrag, the media address and the connection targets;
// the UDP socket's room for a burst.
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/runtime/clock.h"
#include "telephony/sip/call.h"
#include "telephony/sip/digest.h"
#include "telephony/sip/endpoint.h"
#include "telephony/sip/registration.h"
#include "telephony/sip/request_check.h"
#include "telephony/sip/stream_transport.h"
#include "telephony/sip/ua_connect.h"

namespace vortell::telephony::sip {
namespace {

using boost::asio::ip::make_address;

// v, f, t, i and l are the compact names of Via, From, To, Call-ID and Content-Length. The message
// is written with them and read back by the full names, in any case.
TEST(SipMessage, ReadsCompactFormsFoldedLinesAndCutsTheBodyAtItsLength) {
    const auto m = parse_message(
        "NOTIFY sip:100@10.0.0.5 SIP/2.0\r\nv: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK1\r\n"
        "f: <sip:a@b>;tag=x\r\nt: <sip:100@10.0.0.5>;tag=abc\r\ni: c1\r\nCSeq: 7 NOTIFY\r\n"
        "Subject: first\r\n  second\r\nEvent: refer\r\nl: 4\r\n\r\nabcdEXTRA");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method, "NOTIFY");
    EXPECT_EQ(m->uri, "sip:100@10.0.0.5");
    EXPECT_EQ(m->header("Call-ID"), "c1");
    EXPECT_EQ(m->header("via"), "SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK1");
    // A line that starts with a blank continues the header above it; the line break and the blanks
    // around it become one space.
    EXPECT_EQ(m->header("subject"), "first second");
    // The declared length of 4 wins over what arrived, so EXTRA is not part of the body.
    EXPECT_EQ(m->body, "abcd");
    EXPECT_EQ(header_param(*m->header("to"), "tag"), "abc");
    EXPECT_EQ(parse_cseq(*m->header("cseq"))->number, 7u);
    // What we write reads back the same, with a Content-Length that fits the body.
    const auto again = parse_message(m->to_text());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "abcd");
    EXPECT_EQ(again->header("content-length"), "4");
    // Not SIP at all, and a status outside 100-699.
    EXPECT_FALSE(parse_message("hello"));
    EXPECT_FALSE(parse_message("SIP/2.0 999 Nope\r\nVia: SIP/2.0/UDP a\r\n\r\n"));
}

TEST(SipMessage, HeaderPiecesAndUris) {
    // Only parameters after the closing bracket belong to the header. The semicolon inside the
    // quoted name and the one inside the brackets must not start a parameter, or transport would
    // be taken for one of the header's.
    EXPECT_EQ(header_param("\"A;B\" <sip:1@h;transport=tcp>;tag=9;lr", "tag"), "9");
    EXPECT_EQ(header_param("<sip:1@h;tag=inside>", "tag"), std::nullopt);
    // A parameter without a value gives an empty string and an absent one gives nullopt, so a bare
    // rport can be told from none.
    EXPECT_EQ(header_param("SIP/2.0/UDP h;rport;branch=z", "rport"), "");
    EXPECT_EQ(addr_uri("\"Ion\" <sip:+4072@h:5060>;tag=1"), "sip:+4072@h:5060");
    // Without angle brackets the first semicolon ends the URI, and tag belongs to the header.
    EXPECT_EQ(addr_uri("sip:1@h;tag=1"), "sip:1@h");
    // An IPv6 host loses its brackets here, so whoever writes it back into a URI has to add them
    // again. In the next check a port of 0 means that the URI names none.
    EXPECT_EQ(uri_host_port("sip:100@[2001:db8::5]:5062;transport=tls"), (HostPort{"2001:db8::5", 5062}));
    EXPECT_EQ(uri_host_port("sip:pbx.example"), (HostPort{"pbx.example", 0}));
    EXPECT_EQ(uri_transport("sip:10.0.0.5:5080;transport=TCP"), "tcp");
    EXPECT_TRUE(parses_as_uri("sip:0700000000@pbx.example"));
    EXPECT_FALSE(parses_as_uri("sip:"));
    EXPECT_FALSE(parses_as_uri("http://x"));
}

TEST(SipMessage, StreamFramingNeedsTheWholeBodyAndRefusesBrokenLengths) {
    const std::string msg = "OPTIONS sip:a SIP/2.0\r\nl: 3\r\n\r\nabc";
    // frame_length has three kinds of result: the size of the first complete message, 0 while
    // bytes are still missing, and npos when the length is unreadable or absent. In the last case
    // nothing tells where the next message begins, so the stream cannot be split any further.
    EXPECT_EQ(detail::frame_length(msg + "OPTIONS"), msg.size());
    EXPECT_EQ(detail::frame_length(msg.substr(0, msg.size() - 1)), 0u);
    EXPECT_EQ(detail::frame_length("OPTIONS sip:a SIP/2.0\r\nContent-Length: x\r\n\r\n"), std::string_view::npos);
    EXPECT_EQ(detail::frame_length("OPTIONS sip:a SIP/2.0\r\nVia: x\r\n\r\n"), std::string_view::npos);
    std::string pings = "\r\n\r\nINVITE";
    // Empty lines between messages are keep-alives and have to go before framing, so that the
    // buffer starts with a start line.
    detail::skip_pings(pings);
    EXPECT_EQ(pings, "INVITE");
}

// A burst of INVITEs that arrives while the signalling thread is busy waits in the socket: the
// kernel drops nothing of 500 INVITE-sized datagrams sent before the transport reads one.
TEST(SipTransport, ABurstOfInvitesWaitsInTheSocketUntilItIsRead) {
    std::ifstream limit_file("/proc/sys/net/core/rmem_max");
    long rmem_max = 0;
    limit_file >> rmem_max;
    // The kernel caps a receive buffer at rmem_max unless the process is privileged, so a limit
    // below 4 MiB (4 << 20) would fail the test for the machine's settings. If the file cannot be
    // read, rmem_max stays 0 and an unprivileged run skips as well.
    if (::geteuid() != 0 && rmem_max < (4 << 20)) {
        GTEST_SKIP() << "net.core.rmem_max is " << rmem_max << " and the process may not pass it";
    }
    boost::asio::io_context io;
    auto opened = open_udp(io.get_executor(), make_address("127.0.0.1"));
    ASSERT_TRUE(opened) << opened.error().text;
    auto transport = *opened;
    int received = 0;
    Transport::Handlers handlers;
    // Runs inside poll_one on the test's own thread, so the counter needs no lock.
    handlers.on_message = [&](std::string text, const SipEndpoint&) {
        if (text.starts_with("INVITE ")) ++received;
    };
    transport->start(std::move(handlers));

    // About the size of a carrier's INVITE with its offer.
    const std::string invite = "INVITE sip:100@127.0.0.1 SIP/2.0\r\n" + std::string(1100, 'x') + "\r\n\r\n";
    // A plain blocking socket sends without the io_context. Nothing runs that context while the
    // burst is sent, so the datagrams have to wait in the receiver's buffer.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The port is asked from the transport, since open_udp was given only an address; htons puts
    // it in network byte order.
    to.sin_port = htons(transport->local().port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    constexpr int kBurst = 500;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_EQ(::sendto(fd, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(invite.size()));
    }
    ::close(fd);
    // Loopback delivers each datagram into the receive queue within sendto: all are there now.
    while (received < kBurst && io.poll_one() > 0) {
    }
    // The loop above also ends when poll_one finds nothing ready, so lost datagrams lead to a low
    // count here and not to an endless wait.
    EXPECT_EQ(received, kBurst) << "datagrams dropped before they were read";
    transport->close();
    // One more round lets handlers left over from the close run while the objects they refer to
    // still exist.
    io.poll();
}

TEST(SipMessage, DebugLogNeverCarriesCredentialsAndMasksNumbers) {
    const std::string text =
        "REGISTER sip:pbx SIP/2.0\r\nFrom: <sip:+40722123456@pbx>\r\nAuthorization: Digest username=\"100\", "
        "response=\"abcdef\"\r\nproxy-authorization: Digest x\r\n\r\nv=0";
    // Header names ignore case, so the lower-case proxy-authorization line must lose its value
    // just like the Authorization line.
    const std::string logged = loggable(text);
    EXPECT_EQ(logged.find("abcdef"), std::string::npos);
    EXPECT_EQ(logged.find("Digest x"), std::string::npos);
    EXPECT_EQ(logged.find("40722123456"), std::string::npos);
    EXPECT_NE(logged.find("Authorization: ***"), std::string::npos);
    // The body is replaced by its size: v=0 has 3 bytes.
    EXPECT_NE(logged.find("[corp: 3 octeți]"), std::string::npos);
}

TEST(SipDigest, AnswersTheRfc2617ExampleAndRefusesWhatItCannotAnswer) {
    // RFC 2617 §3.5 (the password "Circle Of Life").
    const auto c = parse_challenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        false);
    ASSERT_TRUE(c);
    // The server offers auth and auth-int, and a list that contains auth is enough. The challenge
    // with auth-int alone is refused further down.
    EXPECT_TRUE(c->qop_auth);
    // The fields are the SIP user, an optional login name, the password and an optional realm that
    // limits which challenges are answered.
    DigestCredentials cred{"Mufasa", std::nullopt, "Circle Of Life", std::nullopt};
    // The use count and the client nonce are arguments, so the result is repeatable and can be
    // compared with the published response. A count of 1 is written as eight hex digits, 00000001.
    const std::string a = authorization(*c, cred, "GET", "/dir/index.html", 1, "0a4f113b");
    EXPECT_NE(a.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << a;
    EXPECT_NE(a.find("nc=00000001"), std::string::npos);
    EXPECT_NE(a.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
    EXPECT_EQ(authorization_header(*c), "Authorization");
    // The login name differs from the SIP user: the login answers.
    cred.auth_username = "login";
    EXPECT_NE(authorization(*c, cred, "REGISTER", "sip:h", 1, "x").find("username=\"login\""), std::string::npos);
    // The second argument of parse_challenge says that a proxy asked, and it decides which header
    // carries the answer.
    EXPECT_EQ(authorization_header(*parse_challenge("Digest realm=\"r\", nonce=\"n\"", true)), "Proxy-Authorization");
    // Refused in turn: another scheme, a missing nonce, an algorithm that is not supported, and a
    // qop list without auth. SHA-256 is accepted beside MD5.
    EXPECT_FALSE(parse_challenge("Basic realm=\"r\"", false));
    EXPECT_FALSE(parse_challenge("Digest realm=\"r\"", false));
    EXPECT_FALSE(parse_challenge("Digest realm=\"r\", nonce=\"n\", algorithm=AKAv1-MD5", false));
    EXPECT_FALSE(parse_challenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false));
    EXPECT_TRUE(parse_challenge("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", false));
}

// A challenge answer of a REGISTER (the registrar's or a proxy's).
SipMessage challenge(std::uint16_t code, std::string_view realm, std::string_view nonce, bool stale = false) {
    // A proxy asks with 407 and a registrar with 401, and each status has its own challenge
    // header.
    const std::string header = code == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
    auto m = parse_message(fmt::format(
        "SIP/2.0 {} Challenge\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKa\r\nFrom: <sip:100@p>;tag=1\r\n"
        "To: <sip:100@p>;tag=2\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n{}: Digest realm=\"{}\", nonce=\"{}\"{}\r\n\r\n",
        code, header, realm, nonce, stale ? ", stale=true" : ""));
    EXPECT_TRUE(m);
    // ASSERT cannot be used in a function that returns a value, so after a failed parse an empty
    // message goes back and the optional is not dereferenced.
    return m.value_or(SipMessage{});
}

TEST(SipDigest, OneCredentialPerRealmSoAProxyAndItsRegistrarAreBothAnswered) {
    const DigestCredentials cred{"100", std::nullopt, "secret", std::nullopt};
    Authorizer auth(cred);
    // The same request is stamped again and again below, as when a REGISTER is repeated. apply
    // must replace its earlier answers, or the counts of one would grow with each call.
    SipMessage req;
    req.method = "REGISTER";
    req.uri = "sip:pbx";
    auth.apply(req, "REGISTER", req.uri);
    EXPECT_FALSE(req.header("authorization") || req.header("proxy-authorization"));  // nothing asked yet

    // take keeps the challenge under its realm and tells whether it can be answered; apply then
    // writes one answer for each realm kept so far. That is why the proxy's answer is still
    // present after the registrar has asked too.
    ASSERT_TRUE(auth.take(challenge(407, "proxy", "p1")));
    auth.apply(req, "REGISTER", req.uri);
    EXPECT_EQ(req.all("proxy-authorization").size(), 1u);
    ASSERT_TRUE(auth.take(challenge(401, "registrar", "r1")));
    auth.apply(req, "REGISTER", req.uri);
    // Both answers, each once, the proxy's counting its second use of the nonce.
    ASSERT_EQ(req.all("proxy-authorization").size(), 1u);
    ASSERT_EQ(req.all("authorization").size(), 1u);
    EXPECT_NE(req.header("proxy-authorization")->find("realm=\"proxy\""), std::string::npos);
    EXPECT_NE(req.header("authorization")->find("realm=\"registrar\""), std::string::npos);

    // The same realm challenged again: the password was refused; unless the nonce was stale.
    EXPECT_FALSE(auth.take(challenge(401, "registrar", "r2")));
    // stale=true says that only the nonce ran out, so trying the same password with the new nonce
    // makes sense. Without it a repeated challenge would go round for ever.
    EXPECT_TRUE(auth.take(challenge(401, "registrar", "r3", /*stale=*/true)));
    // A challenge nobody can answer.
    auto basic = challenge(401, "x", "n");
    // set puts Basic in place of the Digest challenge, so no answerable one is left in the
    // message.
    basic.set("WWW-Authenticate", "Basic realm=\"x\"");
    EXPECT_FALSE(Authorizer(cred).take(basic));
    // A realm other than the account's own is not answered.
    EXPECT_FALSE(Authorizer(DigestCredentials{"100", std::nullopt, "secret", "mine"}).take(challenge(401, "other", "n")));
}

TEST(SipRequestCheck, RequestsThatCannotBeReadExactlyGetTheirError) {
    struct Case {
        const char* name;
        std::string start;
        std::string cseq;
        std::optional<std::string> length;  // none: no Content-Length header
        bool contact;
        // The status the request must be refused with; none when it is acceptable.
        std::optional<std::uint16_t> code;
        // Gives To a tag, which marks a request inside an existing dialog. It comes last with a
        // default, so that only the re-INVITE row has to set it.
        bool in_dialog = false;
    };
    const std::string body = "v=0\r\n";
    const std::string len = std::to_string(body.size());
    // A wrong version gives 505, a foreign URI scheme 416 and the rest 400. CSeq must lie from 1
    // to 2^31 - 1, so 2147483648 is the first number too large, while 4294967296 would wrap to 0
    // in 32 bits. The body has 5 bytes, so a length of 400 promises more than is there, but a
    // missing length is accepted. An INVITE that opens a dialog needs a Contact; one inside a
    // dialog does not.
    const Case cases[] = {
        {"well formed", "INVITE sip:100@10.0.0.5 SIP/2.0", "1 INVITE", len, true, std::nullopt},
        {"tel URI", "INVITE tel:+40722000111 SIP/2.0", "1 INVITE", len, true, std::nullopt},
        {"SIP/3.0", "INVITE sip:100@10.0.0.5 SIP/3.0", "1 INVITE", len, true, 505},
        {"http URI", "INVITE http://10.0.0.5/ SIP/2.0", "1 INVITE", len, true, 416},
        {"CSeq abc", "INVITE sip:100@10.0.0.5 SIP/2.0", "abc INVITE", len, true, 400},
        {"CSeq 0", "INVITE sip:100@10.0.0.5 SIP/2.0", "0 INVITE", len, true, 400},
        {"CSeq 2^31", "INVITE sip:100@10.0.0.5 SIP/2.0", "2147483648 INVITE", len, true, 400},
        {"CSeq 2^32", "INVITE sip:100@10.0.0.5 SIP/2.0", "4294967296 INVITE", len, true, 400},
        {"CSeq of another method", "INVITE sip:100@10.0.0.5 SIP/2.0", "1 BYE", len, true, 400},
        {"Content-Length -1", "INVITE sip:100@10.0.0.5 SIP/2.0", "1 INVITE", "-1", true, 400},
        {"Content-Length 2^32", "INVITE sip:100@10.0.0.5 SIP/2.0", "1 INVITE", "4294967296", true, 400},
        {"Content-Length abc", "INVITE sip:100@10.0.0.5 SIP/2.0", "1 INVITE", "abc", true, 400},
        {"Content-Length beyond the body", "INVITE sip:100@10.0.0.5 SIP/2.0", "1 INVITE", "400", true, 400},
        {"no Content-Length", "INVITE sip:100@10.0.0.5 SIP/2.0", "1 INVITE", std::nullopt, true, std::nullopt},
        {"INVITE without Contact", "INVITE sip:100@10.0.0.5 SIP/2.0", "1 INVITE", len, false, 400},
        {"OPTIONS without Contact", "OPTIONS sip:100@10.0.0.5 SIP/2.0", "1 OPTIONS", len, false, std::nullopt},
        {"re-INVITE without Contact", "INVITE sip:100@10.0.0.5 SIP/2.0", "2 INVITE", len, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled in field by field and not through parse_message, so that each wrong value reaches
        // check_request just as the row has it.
        SipMessage m;
        m.method = c.start.substr(0, c.start.find(' '));
        // The URI lies between the first and the last blank. In "INVITE tel:+40722000111 SIP/2.0"
        // these are at 6 and 23, so 23 - 6 - 1 = 16 characters are taken from position 7.
        m.uri = c.start.substr(c.start.find(' ') + 1, c.start.rfind(' ') - c.start.find(' ') - 1);
        m.add("CSeq", c.cseq);
        if (c.length) m.add("Content-Length", *c.length);
        if (c.contact) m.add("Contact", "<sip:a@10.0.0.9>");
        m.add("To", c.in_dialog ? "<sip:100@10.0.0.5>;tag=ours" : "<sip:100@10.0.0.5>");
        // The version is read from the raw start line, because m was filled with only the method
        // and the URI from it.
        const auto fault = check_request(m, request_version(c.start + "\r\nVia: x\r\n"), body.size());
        // An ASSERT, because the code is dereferenced below: a fault in a row that expects none
        // must end the test here.
        ASSERT_EQ(fault.has_value(), c.code.has_value()) << (fault ? fault->why : "");
        if (fault) {
            EXPECT_EQ(fault->code, *c.code);
        }
    }
}

TEST(SipRegistration, TheContactTheRegistrarKnows) {
    // Only host and port are replaced by what the registrar saw; the user and the parameters after
    // the port stay, and an IPv6 host gets its brackets.
    EXPECT_EQ(contact_at("sip:100@192.168.1.10:5060", {"203.0.113.7", 5062}), "sip:100@203.0.113.7:5062");
    EXPECT_EQ(contact_at("sip:100@192.168.1.10:40001;transport=tcp", {"203.0.113.7", 5062}),
              "sip:100@203.0.113.7:5062;transport=tcp");
    EXPECT_EQ(contact_at("sip:100@[fd00::5]:5060", {"2001:db8::7", 5060}), "sip:100@[2001:db8::7]:5060");
}

TEST(SipRuntime, EndedDialogMarksAndStrangerAnswersAreBounded) {
    boost::asio::io_context io;
    // Time moves only through advance, so the age limits below are reached without waiting.
    runtime::ManualClock clock;
    auto host = std::make_shared<UaHost>();
    host->executor = io.get_executor();
    // The host holds a plain pointer to the clock. rt is declared after both clock and io, so it
    // is destroyed before them.
    host->clock = &clock;
    Runtime rt(host, AccountSpec{}, 0);
    // Marks of dialogs no admission asked about go: beyond the count the oldest, and with age.
    for (std::size_t i = 0; i < Runtime::kEndedMax + 100; ++i) rt.mark_ended("d" + std::to_string(i));
    EXPECT_EQ(rt.test_ended_count(), Runtime::kEndedMax);
    // 100 marks more than the limit were set, so d0 to d99 have been pushed out, while d200 is
    // still there.
    EXPECT_FALSE(rt.take_ended("d0"));
    // take_ended removes the mark it finds, so the same dialog is reported once and the next call
    // fails.
    EXPECT_TRUE(rt.take_ended("d200"));
    EXPECT_FALSE(rt.take_ended("d200"));
    clock.advance(Runtime::kEndedKeep + std::chrono::seconds(1));
    // By now the remaining marks are past their keep time. Setting a new one sweeps them out, and
    // it is the only one counted.
    rt.mark_ended("late");
    EXPECT_EQ(rt.test_ended_count(), 1u);
    EXPECT_TRUE(rt.take_ended("late"));

    // Twenty answers to strangers in any one second, for every account together.
    AnswerBudget budget;
    int given = 0;
    // The clock stands still, so all 50 tries fall in the same instant and only the first 20 pass.
    for (int i = 0; i < 50; ++i) given += budget.take(clock.now()) ? 1 : 0;
    EXPECT_EQ(given, 20);
    // The limit is tried on both sides of its edge: 999 ms after the answers the budget is still
    // spent, and at 1000 ms it gives again.
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(budget.take(clock.now()));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(budget.take(clock.now()));
}

TEST(SipRegistration, GrantedLifetimeAndTheAddressTheRegistrarSaw) {
    auto ok = parse_message(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bKa;received=203.0.113.7;rport=5062\r\n"
        "From: <sip:100@p>;tag=1\r\nTo: <sip:100@p>;tag=2\r\nCall-ID: c\r\nCSeq: 2 REGISTER\r\n"
        "Contact: <sip:100@192.168.1.21:5062>;expires=3600, <sip:100@192.168.1.10:5060>;expires=60\r\n"
        "Expires: 900\r\n\r\n");
    ASSERT_TRUE(ok);
    // Our binding is found by its URI although it is listed second, and its own expires of 60 goes
    // before both the other binding's 3600 and the Expires header's 900.
    EXPECT_EQ(granted_expiry(*ok, "sip:100@192.168.1.10:5060"), 60u);
    EXPECT_EQ(granted_expiry(*ok, "sip:100@10.9.9.9:5060"), 900u);  // ours is not listed: the header
    EXPECT_EQ(reported_address(*ok), (HostPort{"203.0.113.7", 5062}));
    auto plain = parse_message("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bKb\r\n"
                               "From: <sip:1@p>;tag=1\r\nTo: <sip:1@p>\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n"
                               "Contact: <sip:1@10.0.0.1:5070>;expires=120\r\n\r\n");
    ASSERT_TRUE(plain);
    // A single binding counts even under another URI. With two bindings and no match, as above, it
    // would be unclear which one is ours, so the header decides.
    EXPECT_EQ(granted_expiry(*plain, "sip:other@x"), 120u);  // the only binding
    // Without received and rport there is nothing to report; the Via's own address must not be
    // passed off as one the registrar saw.
    EXPECT_EQ(reported_address(*plain), std::nullopt);
}

TEST(SipRegistration, MinExpiresReadsOnlyAPlainNumber) {
    auto with = [](const char* value) {
        SipMessage m;
        m.status = 423;
        // A null value leaves the header out altogether, which the last check below needs; a
        // string must not be made from a null pointer.
        if (value) m.add("min-expires", value);
        return min_expires(m);
    };
    // Blanks around the number and one plus sign are allowed, anything else refuses the whole
    // value. 4294967296 is 2^32, one more than 32 bits can hold, and gives nothing instead of
    // wrapping to 0.
    EXPECT_EQ(with(" 120 "), 120u);
    EXPECT_EQ(with("+1800"), 1800u);
    EXPECT_EQ(with("++1"), std::nullopt);
    EXPECT_EQ(with("-1"), std::nullopt);
    EXPECT_EQ(with("12s"), std::nullopt);
    EXPECT_EQ(with("4294967296"), std::nullopt);
    EXPECT_EQ(with(nullptr), std::nullopt);
}

TEST(SipTransfer, SipfragStatus) {
    // The status line may come after other lines. 0 means that no status could be read: 2x0 must
    // not pass as 2.
    EXPECT_EQ(sipfrag_status("SIP/2.0 200 OK\r\n"), 200);
    EXPECT_EQ(sipfrag_status("garbage\nSIP/2.0 486 Busy Here"), 486);
    EXPECT_EQ(sipfrag_status("SIP/2.0 2x0 OK"), 0);
    EXPECT_EQ(sipfrag_status(""), 0);
}

TEST(SipRuntime, MediaAddressChoice) {
    struct Case {
        const char* local;
        const char* pub;
        const char* expected;
    };
    const Case cases[] = {
        {"192.168.1.10", "203.0.113.5", "203.0.113.5"}, {"192.168.1.10", nullptr, "192.168.1.10"},
        {nullptr, nullptr, "127.0.0.1"},                {"192.0.2.44", "203.0.113.5", "192.0.2.44"},
        {"192.168.1.10", "10.1.1.1", "192.168.1.10"},   {"100.72.0.3", "198.51.100.7", "198.51.100.7"},
        {"fd00::5", "2001:db8::1", "2001:db8::1"},       {"192.168.1.10", "::1", "192.168.1.10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local ? c.local : "-") + " " + (c.pub ? c.pub : "-"));
        std::optional<IpAddress> local, pub;
        if (c.local) local = make_address(c.local);
        if (c.pub) pub = make_address(c.pub);
        EXPECT_EQ(choose_media_ip(local, pub), make_address(c.expected));
    }
}

TEST(SipConnect, TargetsOfTheUserAgentAndOfTheTest) {
    // One config is changed step by step, so each check builds on the settings before it: TLS and
    // port 5080 still hold when the proxy is set.
    SipConfig c;
    c.server = "10.0.0.5";
    EXPECT_EQ(ua_target(c), (Target{"10.0.0.5", 5060}));
    c.transport = SipTransport::tls;
    // With no port set, the transport decides: 5061 for TLS and 5060 otherwise.
    EXPECT_EQ(ua_target(c), (Target{"10.0.0.5", 5061}));
    c.port = 5080;
    c.outbound_proxy = "sbc.example";
    EXPECT_EQ(ua_target(c), (Target{"sbc.example", 5061}));  // the proxy ignores the port setting
    c.outbound_proxy = "10.0.0.9:5070";
    EXPECT_EQ(ua_target(c), (Target{"10.0.0.9", 5070}));
    c.outbound_proxy = "10.0.0.9:abc";
    // abc is not a port, so the text is kept whole as the host and the port comes from the
    // transport.
    EXPECT_EQ(ua_target(c), (Target{"10.0.0.9:abc", 5061}));

    SipConfig t;
    t.server = "pbx.example:5080";
    EXPECT_EQ(test_target(t), (Target{"pbx.example", 5080}));
    t.server = "pbx.example:99999";
    // 99999 is above 65535, so the default port is used, but the host is still cut at the colon,
    // unlike the proxy with abc above.
    EXPECT_EQ(test_target(t), (Target{"pbx.example", 5060}));
    t.server = "fd00::1";
    // A bare IPv6 address has several colons, and its last group, 1, must not be read as a port.
    EXPECT_EQ(test_target(t), (Target{"fd00::1", 5060}));
    AccountSpec spec;
    spec.config.server = "10.0.0.5";
    spec.config.port = 5061;
    spec.config.transport = SipTransport::tls;
    EXPECT_EQ(spec.server_uri(), "sip:10.0.0.5:5061;transport=tls");
}

}  // namespace
}  // namespace vortell::telephony::sip
