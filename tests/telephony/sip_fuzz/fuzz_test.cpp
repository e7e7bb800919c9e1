// A bounded fuzz run over every reader of incoming SIP: seeded random mutations of real messages
// (an INVITE with SDP, a challenge, a registrar's 200 with bindings, a NOTIFY sipfrag, an INFO
// digit, a re-INVITE putting the call on hold) go through the parser, the header readers, caller
// identity, SDP negotiation, digest challenges, stream framing and the endpoint itself (which
// answers every request). AddressSanitizer and UBSan turn any memory fault into a failure.
//
// VORTELL_FUZZ_SECONDS sets the run time (3 s by default; `make bench` runs it longer);
// VORTELL_FUZZ_SEED the seed (fixed by default, so a failure repeats).
#include <chrono>
#include <cstdlib>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "telephony/sip/call.h"
#include "telephony/sip/caller_identity.h"
#include "telephony/sip/digest.h"
#include "telephony/sip/endpoint.h"
#include "telephony/sip/registration.h"
#include "telephony/sip/rtp.h"
#include "telephony/sip/sdp.h"
#include "telephony/sip/stream_transport.h"

namespace vortell::telephony::sip {
namespace {

// Each entry is one whole message: adjacent literals join up and a comma ends the entry. Lengths
// matter to the framing reader, so an edited body needs its count edited too: the INFO body is 10
// bytes for the Signal line and 14 for the Duration line, hence 24. The INFO also uses compact
// header names (v, f, t, i, c, l), so both spellings get read.
const char* const kCorpus[] = {
    "INVITE sip:+40312345678@10.0.0.5:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Ion\" <sip:+40722123456@carrier.example>;tag=1928301774\r\n"
    "To: <sip:+40312345678@10.0.0.5>\r\n"
    "Call-ID: a84b4c76e66710@pc33.example\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:+40722123456@10.0.0.9:5060>\r\n"
    "Diversion: <sip:+40311111111@carrier.example>;reason=unconditional\r\n"
    "P-Asserted-Identity: <tel:+40722123456>\r\n"
    "Record-Route: <sip:10.0.0.9;lr>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 230\r\n\r\n"
    "v=0\r\no=- 20518 0 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 9 0 8 101\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n",

    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bKreg1;received=203.0.113.7;rport=5062\r\n"
    "From: <sip:100@pbx.example>;tag=reg1\r\nTo: <sip:100@pbx.example>;tag=srv\r\n"
    "Call-ID: reg-1\r\nCSeq: 1 REGISTER\r\n"
    "WWW-Authenticate: Digest realm=\"pbx.example\", nonce=\"a1b2c3\", opaque=\"o\", qop=\"auth,auth-int\", "
    "algorithm=MD5\r\n"
    "Content-Length: 0\r\n\r\n",

    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bKreg2;received=203.0.113.7;rport=5062\r\n"
    "From: <sip:100@pbx.example>;tag=reg1\r\nTo: <sip:100@pbx.example>;tag=srv\r\n"
    "Call-ID: reg-1\r\nCSeq: 2 REGISTER\r\n"
    "Contact: <sip:100@192.168.1.10:5060>;expires=60, <sip:100@192.168.1.21:5062>;expires=3600\r\n"
    "m: <sip:100@[2001:db8::5]:5060>\r\nExpires: 600\r\nMin-Expires: +120\r\n"
    "Content-Length: 0\r\n\r\n",

    "NOTIFY sip:100@10.0.0.5:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 10.0.0.9;branch=z9hG4bKn1\r\n"
    "From: <sip:+40722123456@carrier.example>;tag=1928301774\r\nTo: <sip:100@10.0.0.5>;tag=abc\r\n"
    "Call-ID: a84b4c76e66710@pc33.example\r\nCSeq: 314160 NOTIFY\r\nEvent: refer;id=7\r\n"
    "Subscription-State: terminated;reason=noresource\r\nContent-Type: message/sipfrag;version=2.0\r\n"
    "l: 16\r\n\r\nSIP/2.0 200 OK\r\n",

    "INFO sip:100@10.0.0.5 SIP/2.0\r\nv: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKi1\r\n"
    "f: <sip:a@b>;tag=x\r\nt: <sip:100@10.0.0.5>;tag=abc\r\ni: call-2\r\nCSeq: 5 INFO\r\n"
    "c: application/dtmf-relay\r\nl: 24\r\n\r\nSignal=#\r\nDuration=160\r\n",

    "INVITE sip:100@10.0.0.5 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKh1\r\n"
    "From: <sip:a@b>;tag=x\r\nTo: <sip:100@10.0.0.5>;tag=abc\r\nCall-ID: call-3\r\nCSeq: 6 INVITE\r\n"
    "Content-Type: application/sdp\r\nContent-Length: 120\r\n\r\n"
    "v=0\r\no=- 1 2 IN IP6 ::1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 0 RTP/SAVP 0 8\r\na=sendonly\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n",
};

// One random change of the text.
void mutate(std::string& s, std::mt19937& rng) {
    // Uniform index from 0 to n - 1. The zero case needs its own branch because n - 1 would wrap
    // to the largest size_t. Callers pass size() + 1 where the end of the text is a valid
    // position, and plain size() only after checking that the text isn't empty.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    static const char* const kTokens[] = {"\r\n", ":", ";", "<", ">", "@", "=", ",", "\"", "[", "]", "%",
                                          "0", "99999999999999999999", "-1", "sip:", "tag=", "Content-Length: ",
                                          "\r\n\r\n", " ", "\0"};
    // The draw gives 0 to 6, so 6 lands in the default branch. Earlier rounds can leave the text
    // empty; the changes that index a character skip it then, while the inserts of tokens and the
    // splice can make it grow again.
    switch (pick(7)) {
        case 0:
            // The cast keeps the low byte of the draw, so the new character can be NUL or a byte
            // above 0x7F as well as text.
            if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
            break;
        case 1:
            // Removes 1 to 8 characters; erase stops at the end of the text when fewer are left.
            if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
            break;
        case 2: s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]); break;
        case 3:
            if (!s.empty()) {
                const auto from = pick(s.size());
                // substr makes a separate copy before the insert, so the text can take in a piece
                // of itself. Repeating 1 to 40 characters can double a parameter or part of a
                // header.
                s.insert(pick(s.size() + 1), s.substr(from, 1 + pick(40)));
            }
            break;
        // The new size is at most the old one, so this only cuts the tail, as a partly received
        // message would be.
        case 4: s.resize(pick(s.size() + 1)); break;
        case 5: {
            const std::string other = kCorpus[pick(std::size(kCorpus))];
            const auto cut = pick(other.size() + 1);
            // Joins the head of this message to the tail of a corpus entry, for instance the
            // headers of a request to the SDP of another. Either part may be empty.
            s = s.substr(0, pick(s.size() + 1)) + other.substr(cut);
            break;
        }
        default:
            // The literal has 20 characters, so the index never reaches its terminating NUL.
            if (!s.empty()) s[pick(s.size())] = "0123456789abcxyz:;<>"[pick(20)];
            break;
    }
}

// A transport with no socket: the test injects incoming messages through the stored handlers, and
// outgoing ones are only counted in bytes.
class Feed final : public Transport {
public:
    SipTransport kind() const override { return SipTransport::udp; }
    SipEndpoint local() const override { return SipEndpoint(boost::asio::ip::make_address("10.0.0.5"), 5060); }
    // Must have run before the fuzz loop, which calls on_message through these handlers directly.
    void start(Handlers h) override { handlers = std::move(h); }
    void send(std::string text, const SipEndpoint&) override { sent += text.size(); }
    bool own_connection() const override { return false; }
    void close() override {}
    Handlers handlers;
    std::size_t sent = 0;
};

// Results are thrown away, since a mutated message has no expected reading; each reader only has
// to return without a fault.
void read_everything(const std::string& text) {
    (void)detail::frame_length(text);
    // Text that doesn't parse has been through the framing reader only; the others need a message.
    auto m = parse_message(text);
    if (!m) return;
    SipConfig config;
    config.did_source = DidSource::diversion;
    for (auto kind : {SipAccountKind::generic, SipAccountKind::twilio, SipAccountKind::telnyx}) {
        (void)call_identity(kind, config, m->uri, m->headers);
    }
    const auto contacts = contact_values(m->headers);
    const std::vector<std::string> own{"192.168.1.10", "2001:db8::5"};
    (void)other_devices(contacts, own);
    // Every value goes to each of these readers whatever its header's name, so the challenge
    // reader also sees Via and Contact values.
    for (const auto& h : m->headers) {
        (void)header_param(h.value, "tag");
        (void)addr_uri(h.value);
        (void)parse_challenge(h.value, false);
        (void)parse_cseq(h.value);
    }
    (void)uri_host_port(m->uri);
    (void)uri_transport(m->uri);
    (void)granted_expiry(*m, "sip:100@192.168.1.10:5060");
    (void)reported_address(*m);
    (void)sipfrag_status(m->body);
    (void)rtp::info_digit(m->header("content-type").value_or(""), m->body);
    // The answer is built only if the offer parses and a codec is agreed, and it takes its
    // direction, codec and telephone-event from the mutated offer.
    if (auto offer = sdp::parse_offer(m->body)) {
        const Codec codecs[] = {Codec::g722, Codec::pcmu, Codec::pcma};
        if (auto chosen = sdp::negotiate(*offer, codecs)) {
            sdp::AnswerParams a;
            a.direction = sdp::answer_direction(offer->direction);
            a.chosen = *chosen;
            a.media_address = boost::asio::ip::make_address("10.0.0.5");
            a.telephone_event = offer->telephone_event;
            (void)sdp::answer(a);
        }
    }
    (void)loggable(text);
    (void)m->to_text();
}

TEST(SipFuzz, MutatedMessagesNeverCrashAnyReader) {
    const char* secs = std::getenv("VORTELL_FUZZ_SECONDS");
    const char* seed_text = std::getenv("VORTELL_FUZZ_SEED");
    // Text that isn't a number gives 0 seconds: the loop is then never entered and the final check
    // on runs fails.
    const auto limit = std::chrono::seconds(secs ? std::atoi(secs) : 3);
    // A longer run with the same seed starts with the same messages, so a failure found late needs
    // a run long enough to reach it.
    std::mt19937 rng(seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261217u);

    // No thread runs this context: its handlers execute only inside the poll calls below, on the
    // test's own thread.
    boost::asio::io_context io;
    auto feed = std::make_shared<Feed>();
    auto ep = Endpoint::create(boost::asio::make_strand(io), feed, Endpoint::Options{});
    // Every request gets a final status at once, so no INVITE is left waiting for a decision.
    ep->on_request([](std::shared_ptr<ServerTx> tx) { tx->respond(tx->request().method == "INVITE" ? 486 : 200); });

    std::size_t runs = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::string text = kCorpus[runs % std::size(kCorpus)];
        // One to six changes, each applied to the result of the one before.
        const int rounds = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < rounds; ++i) mutate(text, rng);
        read_everything(text);
        // The endpoint gets the text even when parse_message refused it above.
        feed->handlers.on_message(text, SipEndpoint(boost::asio::ip::make_address("10.0.0.9"), 5060));
        // Runs what is ready and returns without waiting for timers, which keeps the runs fast.
        io.poll();
        ++runs;
    }
    ep->shutdown();
    io.poll();
    RecordProperty("runs", static_cast<int>(runs));
    std::printf("sip fuzz: %zu mutated messages in %lld s\n", runs, static_cast<long long>(limit.count()));
    EXPECT_GT(runs, 0u);
}

}  // namespace
}  // namespace vortell::telephony::sip
