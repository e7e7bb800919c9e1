// Caller identity read from whole INVITE texts as carriers and PBXs send them: the called, caller
// and forwarded-from numbers by account kind and called-number source, the URI forms (sip:, tel:,
// display names, passwords, percent-encoding), and the Twilio headers trusted only on the
// Twilio-managed account.
#include <gtest/gtest.h>

#include <sstream>

#include "telephony/sip/caller_identity.h"

namespace vortell::telephony::sip {
namespace {

// A SIP request as text: the request line's URI and the headers in order (folded lines joined).
struct Invite {
    std::string request_uri;
    std::vector<SipHeader> headers;
};

// Reads the text in one pass: the request line, then headers up to the first empty line. Anything
// after that line, such as a body, is ignored. Header order and repeated names are kept, since the
// expected results depend on the order of Diversion and History-Info entries.
Invite parse(const std::string& text) {
    Invite out;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    const auto first = line.find(' ');
    // The URI lies between the first and the last space. In "INVITE sip:100@h SIP/2.0" these are
    // at 6 and 16, so 9 characters are taken from position 7: "sip:100@h".
    out.request_uri = line.substr(first + 1, line.rfind(' ') - first - 1);
    while (std::getline(in, line)) {
        // getline removes the line feed but leaves the carriage return, which would otherwise keep
        // the blank line from looking empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        // A line that starts with a space or tab continues the previous header. Its leading blanks
        // shrink to one space, so the two Diversion lines of kCarrierInvite become one value with
        // a comma between the entries.
        if ((line[0] == ' ' || line[0] == '\t') && !out.headers.empty()) {
            out.headers.back().value += " " + line.substr(line.find_first_not_of(" \t"));
            continue;
        }
        // Splitting at the first colon keeps the later ones, as in "sip:", inside the value. The
        // space after the colon stays too, so the values reach call_identity with a leading blank.
        const auto colon = line.find(':');
        out.headers.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    return out;
}

// Gives each test the path from raw text to result, so the cases cover header order, folding and
// repeated headers as well as the lookup itself.
CallIdentity identify(SipAccountKind kind, const SipConfig& config, const std::string& text) {
    const auto invite = parse(text);
    return call_identity(kind, config, invite.request_uri, invite.headers);
}

// The header name matters for DidSource::header, the only source these tests pair it with. A plain
// SipConfig{} elsewhere in the tests means the default source, To.
SipConfig source(DidSource s, std::optional<std::string> header = std::nullopt) {
    SipConfig c;
    c.did_source = s;
    c.did_header = std::move(header);
    return c;
}

using O = std::optional<std::string>;

// An INVITE forwarded by a carrier to a PBX extension's trunk, with a Remote-Party-ID that must
// not be read and Twilio headers that must not be trusted on this account.
const std::string kCarrierInvite =
    "INVITE sip:+40700000101@192.168.1.20:5060;transport=udp SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Ion Popescu\" <sip:+40700000202@carrier.example.net;user=phone>;tag=abc123\r\n"
    "To: <sip:0700000101@carrier.example.net;user=phone>\r\n"
    "Call-ID: 1-2-3@10.0.0.5\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:+40700000202@10.0.0.5:5060>\r\n"
    "Remote-Party-ID: \"Spoof\" <sip:+40700000999@10.0.0.5>;party=calling;privacy=off;screen=no\r\n"
    "Diversion: <sip:0700000101@carrier.example.net>;reason=unconditional,\r\n"
    " <sip:+40700000303@carrier.example.net>;reason=user-busy;counter=1\r\n"
    "X-Vortell-To: %2B40700000555\r\n"
    "X-Vortell-ParentSid: CA0123456789abcdef0123456789ABCDEF\r\n"
    "X-Called: <sip:%2B40700000111@pbx>\r\n"
    "X-Raw-Called: %2B40700000112\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The forwarded number depends on which number counts as called. The Diversion header lists
// 0700000101 and then +40700000303; an entry that is the called line itself is passed over, and
// the national and international spellings of that line count as equal.
TEST(CallIdentity, GenericAccountByCalledNumberSource) {
    struct Case {
        const char* what;
        SipConfig config;
        O called;
        O forwarded;  // the first Diversion entry that is not the called number
    };
    // With To or the Request-URI as source, the first Diversion entry repeats the called line, so
    // the second is reported. X-Called yields +40700000111, a different number, so the first entry
    // already counts as the forwarder. The lower-case "x-called" must still find the header, and
    // %2B must be decoded to a plus sign in both the URI and the bare number.
    const Case cases[] = {
        {"To", source(DidSource::to), O("0700000101"), O("+40700000303")},
        {"Request-URI", source(DidSource::request_uri), O("+40700000101"), O("+40700000303")},
        {"first Diversion entry", source(DidSource::diversion), O("0700000101"), O("+40700000303")},
        {"named header holding a URI", source(DidSource::header, "x-called"), O("+40700000111"), O("0700000101")},
        {"named header holding a bare number", source(DidSource::header, "X-Raw-Called"), O("+40700000112"),
         O("0700000101")},
        {"named header missing: To", source(DidSource::header, "X-Missing"), O("0700000101"), O("+40700000303")},
    };
    for (const auto& c : cases) {
        // Both account kinds must give the same result for each source.
        for (auto kind : {SipAccountKind::generic, SipAccountKind::zadarma}) {
            const auto id = identify(kind, c.config, kCarrierInvite);
            EXPECT_EQ(id.called, c.called) << c.what;
            // From (no P-Asserted-Identity), never Remote-Party-ID.
            EXPECT_EQ(id.caller, O("+40700000202")) << c.what;
            EXPECT_EQ(id.forwarded, c.forwarded) << c.what;
            // Twilio's headers are anyone's to write on a PBX line.
            EXPECT_EQ(id.parent_call, std::nullopt) << c.what;
        }
    }
}

// P-Asserted-Identity outranks From: here From is anonymous while the asserted tel: URI holds the
// number, and its phone-context parameter must not end up in the result.
TEST(CallIdentity, CallerFromAssertedIdentityTelUrisAndWithheldCallers) {
    const std::string pbx =
        "INVITE sip:100@192.168.1.20 SIP/2.0\r\n"
        "From: <sip:anonymous@anonymous.invalid>;tag=9\r\n"
        "To: \"Reception\" <sip:100:secret@192.168.1.20>\r\n"
        "P-Asserted-Identity: <tel:+40700000202;phone-context=+40>\r\n"
        "\r\n";
    auto id = identify(SipAccountKind::generic, SipConfig{}, pbx);
    EXPECT_EQ(id.called, O("100"));  // the password after the user is cut off
    EXPECT_EQ(id.caller, O("+40700000202"));
    // With neither Diversion nor History-Info there is nothing to report as forwarded.
    EXPECT_EQ(id.forwarded, std::nullopt);

    // Nothing is asserted here, so the anonymous From decides and the caller must be absent rather
    // than the word "Anonymous". The capital A checks that letter case does not matter.
    const std::string withheld =
        "INVITE sip:100@192.168.1.20 SIP/2.0\r\n"
        "From: \"Anonymous\" <sip:Anonymous@anonymous.invalid>;tag=9\r\n"
        "To: <sip:pbx.example.com>\r\n"
        "\r\n";
    id = identify(SipAccountKind::generic, SipConfig{}, withheld);
    EXPECT_EQ(id.caller, std::nullopt);
    EXPECT_EQ(id.called, O("100")) << "a To without a user falls back to the Request-URI";
}

// 0040700000101 is the called +40700000101 written with the 00 prefix, so Diversion names no other
// number and History-Info is consulted. Its entries come from two header lines, the second one
// folded, and the last two are again the called line in national and international form.
TEST(CallIdentity, ForwardedFromHistoryInfoWhenDiversionOnlyRepeatsTheLine) {
    const std::string invite =
        "INVITE sip:+40700000101@192.168.1.20 SIP/2.0\r\n"
        "From: <sip:+40700000202@carrier.example.net>;tag=1\r\n"
        "To: <sip:+40700000101@carrier.example.net>\r\n"
        "Diversion: <sip:0040700000101@carrier.example.net>;reason=no-answer\r\n"
        "History-Info: <sip:+40700000404@carrier.example.net>;index=1\r\n"
        "History-Info: <sip:0700000101@carrier.example.net?Reason=SIP%3Bcause%3D302>;index=1.1,\r\n"
        " <sip:+40700000101@192.168.1.20;cause=302>;index=1.1.1\r\n"
        "\r\n";
    // The first entry is the one that differs from the called line. The Reason text embedded in
    // the second URI must not disturb the comparison.
    EXPECT_EQ(identify(SipAccountKind::generic, SipConfig{}, invite).forwarded, O("+40700000404"));

    const std::string single =
        "INVITE sip:+40700000101@192.168.1.20 SIP/2.0\r\n"
        "To: <sip:+40700000101@carrier.example.net>\r\n"
        "History-Info: <sip:+40700000404@carrier.example.net>;index=1\r\n"
        "\r\n";
    // A single History-Info entry is not taken as proof of forwarding, even though its number
    // differs from the called one.
    EXPECT_EQ(identify(SipAccountKind::generic, SipConfig{}, single).forwarded, std::nullopt);
}

// On this account To may hold an application name instead of a number, so the called number is
// searched for in several places and the configured source does not settle it alone.
TEST(CallIdentity, TelnyxTakesTheFirstRealNumber) {
    const std::string named_to =
        "INVITE sip:+40700000101@sip.telnyx.com SIP/2.0\r\n"
        "From: <sip:+40700000202@sip.telnyx.com>;tag=1\r\n"
        "To: <sip:vortell-app@sip.telnyx.com>\r\n"
        "\r\n";
    // The default source is To, but "vortell-app" is not a number, so the Request-URI supplies it.
    EXPECT_EQ(identify(SipAccountKind::telnyx, SipConfig{}, named_to).called, O("+40700000101"));

    const std::string called_party =
        "INVITE sip:vortell-app@10.0.0.1 SIP/2.0\r\n"
        "From: <sip:+40700000202@sip.telnyx.com>;tag=1\r\n"
        "To: <sip:vortell-app@sip.telnyx.com>\r\n"
        "P-Called-Party-ID: <sip:+40700000101@sip.telnyx.com>\r\n"
        "X-Vortell-To: +40700000555\r\n"
        "\r\n";
    // Both the configured Request-URI and To hold the application name, which leaves
    // P-Called-Party-ID. X-Vortell-To carries another number, +40700000555, which must not be used
    // on this account kind.
    const auto id = identify(SipAccountKind::telnyx, source(DidSource::request_uri), called_party);
    EXPECT_EQ(id.called, O("+40700000101"));
    EXPECT_EQ(id.caller, O("+40700000202"));

    const std::string short_numbers =
        "INVITE sip:12345@10.0.0.1 SIP/2.0\r\n"
        "To: <sip:vortell-app@sip.telnyx.com>\r\n"
        "\r\n";
    // 12345 is too short to count as a real number here. With no candidate left, the user part of
    // To is returned as it stands.
    EXPECT_EQ(identify(SipAccountKind::telnyx, SipConfig{}, short_numbers).called, O("vortell-app"));
}

// The same X-Vortell headers that are ignored on the generic account take priority here. To and
// From hold an application name and another number, so a result built from them would not match.
TEST(CallIdentity, TwilioHeadersOnTheTwilioAccountOnly) {
    const std::string invite =
        "INVITE sip:vortell@vortell-ab12cd.sip.twilio.com SIP/2.0\r\n"
        "From: <sip:+40700000999@vortell-ab12cd.sip.twilio.com>;tag=1\r\n"
        "To: <sip:vortell@vortell-ab12cd.sip.twilio.com>\r\n"
        "X-Vortell-To: %2B40700000101\r\n"
        "X-Vortell-From: %2B40700000202\r\n"
        "X-Vortell-ForwardedFrom: %2B40700000303\r\n"
        "X-Vortell-ParentSid: CA0123456789abcdef0123456789ABCDEF\r\n"
        "\r\n";
    auto id = identify(SipAccountKind::twilio, SipConfig{}, invite);
    // Compares the whole record, in the order called, caller, forwarded, parent call.
    EXPECT_EQ(id, (CallIdentity{O("+40700000101"), O("+40700000202"), O("+40700000303"),
                                O("CA0123456789abcdef0123456789ABCDEF")}));

    // Without X-Vortell-To and X-Vortell-From the ordinary headers are read. From still shows
    // +40700000999, which must not leak out once the asserted identity says "restricted". The
    // forwarded header decodes to a single space, which counts as absent.
    const std::string plain =
        "INVITE sip:vortell@vortell-ab12cd.sip.twilio.com SIP/2.0\r\n"
        "From: <sip:+40700000999@vortell-ab12cd.sip.twilio.com>;tag=1\r\n"
        "To: <sip:+40700000101@vortell-ab12cd.sip.twilio.com>\r\n"
        "P-Asserted-Identity: <sip:restricted@vortell-ab12cd.sip.twilio.com>\r\n"
        "X-Vortell-ForwardedFrom: %20\r\n"
        "\r\n";
    id = identify(SipAccountKind::twilio, SipConfig{}, plain);
    EXPECT_EQ(id.called, O("+40700000101"));
    EXPECT_EQ(id.caller, std::nullopt) << "a withheld asserted identity hides the caller";
    EXPECT_EQ(id.forwarded, std::nullopt);
}

// An accepted value is "CA" in capitals followed by exactly 32 hex digits, in either case. The
// value is returned unchanged apart from percent-decoding, so the letter case of the digits
// survives.
TEST(CallIdentity, OnlyWellFormedCallSidsReachTwilio) {
    struct Case {
        const char* header;
        O parent;
    };
    // The check runs on the decoded text: %43 is "C" and makes a valid value, while %2F turns into
    // a slash, which is not a hex digit. An empty header reads the same as a missing one.
    const Case cases[] = {
        {"CA0123456789abcdef0123456789abcdef", O("CA0123456789abcdef0123456789abcdef")},
        {"CA0123456789ABCDEF0123456789ABCDEF", O("CA0123456789ABCDEF0123456789ABCDEF")},
        {"%43A0123456789abcdef0123456789abcdef", O("CA0123456789abcdef0123456789abcdef")},  // decoded first
        {"CA0123456789abcdef0123456789abcde", std::nullopt},                                 // 31 digits
        {"CA0123456789abcdef0123456789abcdef0", std::nullopt},                               // 33 digits
        {"ca0123456789abcdef0123456789abcdef", std::nullopt},
        {"CA0123456789abcdef0123456789abcdeg", std::nullopt},
        {"CA01234567/../../Accounts/AC1/Calls", std::nullopt},
        {"CA0123456789abcdef0123456789abcd%2F", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string invite = std::string("INVITE sip:vortell@d.sip.twilio.com SIP/2.0\r\n") +
                                   "To: <sip:+40700000101@d.sip.twilio.com>\r\n" + "X-Vortell-ParentSid: " + c.header +
                                   "\r\n\r\n";
        EXPECT_EQ(identify(SipAccountKind::twilio, SipConfig{}, invite).parent_call, c.parent) << c.header;
    }
}

// uri_user takes a bare URI or one in angle brackets with a display name and parameters around it,
// and returns the decoded user part, or nothing when there is none.
TEST(UriUser, Forms) {
    struct Case {
        const char* text;
        O user;
    };
    // In "sips:sip:200" the second scheme must go too, or "sip" would be the user and 200 its
    // password. A sip: URI without an at sign has only a host, hence no user, while a tel: URI
    // needs none. Broken escapes such as %zz and %4 stay as written, bytes that are not valid
    // UTF-8 become U+FFFD, and a plus sign is never read as a space.
    const Case cases[] = {
        {"\"Ion Popescu\" <sip:+40700000202@carrier.example.net;user=phone>;tag=abc", O("+40700000202")},
        {"<tel:+40700000202;phone-context=+40>", O("+40700000202")},
        {"tel:+40700000202;phone-context=example.com", O("+40700000202")},
        {"<sip:100:secret@pbx>", O("100")},
        {"<sips:sip:200@pbx>", O("200")},
        {"<sip:pbx.example.com>", std::nullopt},
        {"sip:pbx.example.com;transport=tcp", std::nullopt},
        {"<sip:%2B40700000101@pbx>", O("+40700000101")},
        {"<sip:%2b40700000101@pbx>", O("+40700000101")},
        {"<sip:100%zz@pbx>", O("100%zz")},
        {"<sip:100%4@pbx>", O("100%4")},
        {"<sip:%C3%A9lise@pbx>", O("\u00e9lise")},
        {"<sip:%FFx@pbx>", O("\uFFFDx")},
        {"<sip:1+2@pbx>", O("1+2")},
        {"<sip:;user=phone@pbx>", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(uri_user(c.text), c.user) << c.text;
}

TEST(SplitAddresses, CommasInsideBracketsStay) {
    // The comma in a=1,2 lies inside the brackets and does not split. Entries are trimmed, and the
    // trailing comma yields a final empty entry instead of being dropped.
    EXPECT_EQ(split_addresses(" <sip:1@h;a=1,2>;x=1 , <sip:2@h> ,"),
              (std::vector<std::string>{"<sip:1@h;a=1,2>;x=1", "<sip:2@h>", ""}));
    const std::vector<SipHeader> headers{{"diversion", "<sip:1@h>, <sip:2@h>"}, {"To", "<sip:3@h>"},
                                         {"DIVERSION", "<sip:4@h>"}};
    // Header names match in any letter case. The entries of all matching headers are joined into
    // one list in message order, and To is left out.
    EXPECT_EQ(header_values(headers, "Diversion"), (std::vector<std::string>{"<sip:1@h>", "<sip:2@h>", "<sip:4@h>"}));
}

}  // namespace
}  // namespace vortell::telephony::sip
