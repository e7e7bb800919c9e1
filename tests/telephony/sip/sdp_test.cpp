/*
 * Follows an SDP offer to its answer: parse_offer reads the caller's text, negotiate picks a codec
 * and payload type by the account's preference, answer_direction mirrors the direction, and answer
 * writes the reply from AnswerParams. Offers are given as text even where negotiation is the
 * subject, so those cases rest on the parser as well. Most of them dereference its result
 * directly, and a parser that refuses such an offer breaks the test before its first comparison.
 */
#include "telephony/sip/sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vortell::telephony::sip::sdp {
namespace {

using boost::asio::ip::make_address;

// An offer as a softphone writes it, with the media section given by the caller.
std::string offer_text(const std::string& media) {
    return "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n" + media;
}

TEST(Sdp, ParsesTheAudioStream) {
    auto offer = parse_offer(offer_text(
        "m=audio 4000 RTP/AVP 0 8 101\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:101 0-16\r\n"
        "a=sendonly\r\n"));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->proto, "RTP/AVP");
    EXPECT_EQ(offer->port, 4000);
    EXPECT_EQ(offer->direction, "sendonly");
    EXPECT_EQ(offer->telephone_event, 101);
    EXPECT_EQ(offer->connection, make_address("192.0.2.1"));
    // 0 and 8 have no rtpmap line and get name and rate from their static payload types. 101 has
    // neither by itself and takes both from its rtpmap, with the name in upper case.
    EXPECT_EQ(offer->codecs, (std::vector<OfferedCodec>{
                                 {0, "PCMU", 8000}, {8, "PCMA", 8000}, {101, "TELEPHONE-EVENT", 8000}}));
    EXPECT_FALSE(offer->is_secure());
}

// Every field of an offer on one line, so a table row shows the whole reading.
std::string describe(const std::optional<Offer>& offer) {
    if (!offer) return "none";
    std::string codecs;
    for (const auto& k : offer->codecs) {
        if (!codecs.empty()) codecs += ",";
        codecs += std::to_string(k.payload_type) + ":" + k.name;
        // A rate of 8000 is left out to keep the rows short, so 9:G722 means 8000 and 9:G722@16000
        // does not.
        if (k.clock_hz != 8000) codecs += "@" + std::to_string(k.clock_hz);
    }
    return "port=" + std::to_string(offer->port) + " proto=" + offer->proto + " codecs=" + codecs +
           " conn=" + (offer->connection ? offer->connection->to_string() : "none") +
           " dir=" + offer->direction +
           " te=" + (offer->telephone_event ? std::to_string(*offer->telephone_event) : "none");
}

// What a line describes depends on the section it stands in. Attributes before the first m= line
// belong to the session and count for the audio; those under another section do not. In the row
// with two audio sections, rtpmap:0 PCMA, the connection and sendonly all follow the second m=
// line, so the first stays at PCMU, no connection and sendrecv.
TEST(Sdp, ParseCases) {
    struct Case {
        const char* name;
        std::string body;
        // The text describe must return; "none" means parse_offer refused the whole body.
        std::string reading;
    };
    // A bad entry costs only itself: in the first row +0 reads as 0, x and 300 are skipped, 9 is
    // still found, and the /2 after the port is ignored. An unreadable rate, as in L16/x, falls
    // back to 8000, and a dynamic type without rtpmap stays in the list with an empty name. The
    // body is refused as a whole only when it has no audio line, or one without a usable port or a
    // protocol.
    const Case cases[] = {
        {"bare LF, blanks, port with count", "m=audio  4000/2   RTP/AVP   +0 x 300 9\n",
         "port=4000 proto=RTP/AVP codecs=0:PCMU,9:G722 conn=none dir=sendrecv te=none"},
        {"session and media connection", offer_text("m=audio 5000 RTP/AVP 0\r\nc=IN IP4 192.0.2.2\r\n"),
         "port=5000 proto=RTP/AVP codecs=0:PCMU conn=192.0.2.2 dir=sendrecv te=none"},
        {"IPv6 with a suffix", "c=IN IP6 2001:db8::1/64\r\nm=audio 5000 RTP/AVP 0\r\n",
         "port=5000 proto=RTP/AVP codecs=0:PCMU conn=2001:db8::1 dir=sendrecv te=none"},
        {"unreadable address", "c=IN IP4 pbx.example.com\r\nm=audio 5000 RTP/AVP 0\r\n",
         "port=5000 proto=RTP/AVP codecs=0:PCMU conn=none dir=sendrecv te=none"},
        {"hold address kept", "m=audio 5000 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=inactive\r\n",
         "port=5000 proto=RTP/AVP codecs=0:PCMU conn=0.0.0.0 dir=inactive te=none"},
        {"last direction wins", "m=audio 5000 RTP/AVP 0\r\na=recvonly\r\na=sendrecv \r\n",
         "port=5000 proto=RTP/AVP codecs=0:PCMU conn=none dir=sendrecv te=none"},
        {"session-level rtpmap counts", "a=rtpmap:96 pcmu/8000\r\nm=audio 5000 RTP/AVP 96\r\n",
         "port=5000 proto=RTP/AVP codecs=96:PCMU conn=none dir=sendrecv te=none"},
        {"first rtpmap of a type wins",
         "m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 PCMA/8000\r\na=rtpmap:96 PCMU/8000\r\n",
         "port=5000 proto=RTP/AVP codecs=96:PCMA conn=none dir=sendrecv te=none"},
        {"rate and channels",
         "m=audio 5000 RTP/AVP 9 97 98\r\na=rtpmap:9 G722/16000\r\na=rtpmap:97 opus/48000/2\r\n"
         "a=rtpmap:98 L16/x\r\n",
         "port=5000 proto=RTP/AVP codecs=9:G722@16000,97:OPUS@48000,98:L16 conn=none dir=sendrecv te=none"},
        {"unknown dynamic type", "m=audio 5000 RTP/AVP 100\r\n",
         "port=5000 proto=RTP/AVP codecs=100: conn=none dir=sendrecv te=none"},
        {"telephone-event only at 8000",
         "m=audio 5000 RTP/AVP 0 100 101\r\na=rtpmap:100 telephone-event/16000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\n",
         "port=5000 proto=RTP/AVP codecs=0:PCMU,100:TELEPHONE-EVENT@16000,101:TELEPHONE-EVENT conn=none "
         "dir=sendrecv te=101"},
        {"second audio section ignored",
         "m=audio 5000 RTP/AVP 0\r\nm=audio 6000 RTP/AVP 8\r\na=rtpmap:0 PCMA/8000\r\n"
         "c=IN IP4 192.0.2.9\r\na=sendonly\r\n",
         "port=5000 proto=RTP/AVP codecs=0:PCMU conn=none dir=sendrecv te=none"},
        {"secure profile parses", "m=audio 5000 RTP/SAVP 0\r\n",
         "port=5000 proto=RTP/SAVP codecs=0:PCMU conn=none dir=sendrecv te=none"},
        // The attributes of a video section before the audio one describe the video: its
        // payload type 101 must not turn the audio's 101 into something else.
        {"video section first",
         "c=IN IP4 192.0.2.1\r\nm=video 7000 RTP/AVP 101\r\na=rtpmap:101 H264/90000\r\n"
         "c=IN IP4 192.0.2.7\r\na=recvonly\r\nm=audio 5000 RTP/AVP 0 101\r\n"
         "a=rtpmap:101 telephone-event/8000\r\n",
         "port=5000 proto=RTP/AVP codecs=0:PCMU,101:TELEPHONE-EVENT conn=192.0.2.1 dir=sendrecv te=101"},
        {"video only", "m=video 5000 RTP/AVP 96\r\n", "none"},
        {"no port", "m=audio x RTP/AVP 0\r\n", "none"},
        {"port too large", "m=audio 65536 RTP/AVP 0\r\n", "none"},
        {"no protocol", "m=audio 5000\r\n", "none"},
        {"empty", "", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parse_offer(c.body)), c.reading) << c.name;
}

TEST(Sdp, SecureProfiles) {
    // The DTLS profile counts as secure too, and case does not matter.
    for (const char* proto : {"RTP/SAVP", "RTP/SAVPF", "UDP/TLS/RTP/SAVPF", "rtp/savp"}) {
        Offer o;
        o.proto = proto;
        EXPECT_TRUE(o.is_secure()) << proto;
    }
    Offer plain;
    plain.proto = "RTP/AVP";
    EXPECT_FALSE(plain.is_secure());
}

TEST(Sdp, NegotiateFollowsTheAccountsOrder) {
    // The offer has PCMU twice, as 0 and as 96, PCMA as 8 and again at 16000 as 97, and G.722 at
    // 16000 only.
    const auto offer = *parse_offer(
        "m=audio 4000 RTP/AVP 0 8 96 9 97\r\na=rtpmap:96 pcmu/8000\r\na=rtpmap:9 G722/16000\r\n"
        "a=rtpmap:97 PCMA/16000\r\n");
    using C = std::vector<Codec>;
    struct Case {
        C account;
        std::optional<Negotiated> chosen;
    };
    // The account's order comes first and the offer's order second. With g722, pcma, pcmu the
    // first finds no usable entry, so pcma takes 8 although the offer starts with PCMU. With pcmu
    // alone both 0 and 96 fit, and 0 is listed earlier.
    const Case cases[] = {
        {C{Codec::g722, Codec::pcma, Codec::pcmu}, Negotiated{Codec::pcma, 8}},  // G.722 at 16000 is unusable
        {C{Codec::pcmu}, Negotiated{Codec::pcmu, 0}},                           // the first entry in offer order
        {C{Codec::g722}, std::nullopt},
        {C{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(negotiate(offer, c.account), c.chosen);

    const auto dynamic = *parse_offer("m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 pcmu/8000\r\n");
    // The result carries the caller's own number, 96, and not PCMU's static 0, because the answer
    // has to name a type that the offer lists.
    EXPECT_EQ(negotiate(dynamic, C{Codec::pcmu}), (Negotiated{Codec::pcmu, 96}));
    // Without an rtpmap, type 9 is G.722 at a clock of 8000. RFC 3551 fixes that RTP clock
    // although the codec samples at 16000, which is why an offer of G722/16000 does not match.
    const auto g722 = *parse_offer("m=audio 4000 RTP/AVP 9\r\n");
    EXPECT_EQ(negotiate(g722, C{Codec::pcma, Codec::g722}), (Negotiated{Codec::g722, 9}));

    // RTP has 7 bits for the payload type: a number above 127 can never be sent or recognised.
    const auto high = *parse_offer("m=audio 4000 RTP/AVP 200 201\r\na=rtpmap:200 PCMU/8000\r\n"
                                   "a=rtpmap:201 telephone-event/8000\r\n");
    EXPECT_EQ(negotiate(high, C{Codec::pcmu}), std::nullopt);
    EXPECT_EQ(high.telephone_event, std::nullopt);
    const auto mixed = *parse_offer("m=audio 4000 RTP/AVP 200 8\r\na=rtpmap:200 PCMU/8000\r\n");
    // The unusable 200 was the only PCMU entry, so the search goes on to the account's second
    // codec instead of ending without one.
    EXPECT_EQ(negotiate(mixed, C{Codec::pcmu, Codec::pcma}), (Negotiated{Codec::pcma, 8}));
}

TEST(Sdp, AnswerDirections) {
    // Each side states the direction from its own end, so a caller who only sends is answered with
    // only receiving. An unknown word is treated as sendrecv.
    EXPECT_EQ(answer_direction("sendonly"), "recvonly");
    EXPECT_EQ(answer_direction("recvonly"), "sendonly");
    EXPECT_EQ(answer_direction("inactive"), "inactive");
    EXPECT_EQ(answer_direction("sendrecv"), "sendrecv");
    EXPECT_EQ(answer_direction("bogus"), "sendrecv");
}

TEST(Sdp, AnswerText) {
    const auto offer = *parse_offer(offer_text(
        "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"));
    const std::vector<Codec> account{Codec::g722, Codec::pcma, Codec::pcmu};
    AnswerParams p;
    p.direction = answer_direction(offer.direction);
    // Larger than 2147483647, so an id kept in a signed 32-bit number would be printed as
    // negative.
    p.session_id = 3735928559;
    p.session_version = 1;
    p.port = 30000;
    // The account's first choice, G.722, is not in this offer, so PCMA with type 8 is chosen, and
    // the m= line below starts with 8 instead of the offer's 0.
    p.chosen = *negotiate(offer, account);
    p.media_address = make_address("198.51.100.5");
    p.telephone_event = offer.telephone_event;
    // Compared as a whole because SDP fixes the order of its lines. The telephone event shows in
    // three places that must agree: the number on the m= line, the rtpmap and the fmtp.
    EXPECT_EQ(answer(p),
              "v=0\r\n"
              "o=Vortell 3735928559 1 IN IP4 198.51.100.5\r\n"
              "s=Vortell\r\n"
              "c=IN IP4 198.51.100.5\r\n"
              "t=0 0\r\n"
              "m=audio 30000 RTP/AVP 8 101\r\n"
              "a=rtpmap:8 PCMA/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-16\r\n"
              "a=ptime:20\r\n"
              "a=sendrecv\r\n");

    // Clearing the event must remove all three of its traces; a number left on the m= line would
    // promise a format that nothing describes.
    p.telephone_event.reset();
    p.chosen = Negotiated{Codec::g722, 9};
    // The address family is written twice, so IP4 must turn into IP6 in both the o= and the c=
    // line.
    p.media_address = make_address("2001:db8::5");
    p.direction = "recvonly";
    // The same session described again: the id stays and the version goes up, which tells the
    // other side that the description has changed.
    p.session_version = 2;
    EXPECT_EQ(answer(p),
              "v=0\r\n"
              "o=Vortell 3735928559 2 IN IP6 2001:db8::5\r\n"
              "s=Vortell\r\n"
              "c=IN IP6 2001:db8::5\r\n"
              "t=0 0\r\n"
              "m=audio 30000 RTP/AVP 9\r\n"
              "a=rtpmap:9 G722/8000\r\n"
              "a=ptime:20\r\n"
              "a=recvonly\r\n");
}

}  // namespace
}  // namespace vortell::telephony::sip::sdp
