// What the owner reads when an account does not register, and the header readers of the
// registrar's answers: Min-Expires, Contact values and the count of other devices.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "telephony/sip/failure_texts.h"
#include "telephony/sip/headers.h"

namespace vortell::telephony::sip {
namespace {

// The expected sentences are written out per language, so SetUp picks English before each test of
// this fixture. A test may switch language partway, and TearDown sets Romanian again whatever
// language the body ended in.
class FailureTexts : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_app_lang(i18n::UiLanguage::en); }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }
};

TEST_F(FailureTexts, StackErrorsBranchOnTheirKindNeverOnTheirText) {
    using K = StackError::Kind;
    // For `dns` the text is kept as detail, colon included, behind a fixed "DNS: " prefix.
    EXPECT_EQ(explain_error({K::dns, "pbx.example.com: Name or service not known"}).str(),
              "DNS: pbx.example.com: Name or service not known");
    // The text is Romanian on purpose: the English result shows that a timeout's sentence comes
    // from the kind alone.
    EXPECT_EQ(explain_error({K::timeout, "tranzacția a expirat fără răspuns"}).str(), "The SIP server didn't respond (timeout).");
    // A text that merely mentions a time-out is not one.
    EXPECT_EQ(explain_error({K::other, "TIMEOUT waiting for 200"}).str(), "Connection to the server failed: TIMEOUT waiting for 200");
    EXPECT_EQ(explain_error({K::other, "Connection Refused"}).str(), "Connection to the server failed: Connection Refused");
    // `transport_err` puts the same prefix before an `other` error as `explain_error` does.
    EXPECT_EQ(transport_err({K::other, "bind: address in use"}).str(), "Connection to the server failed: bind: address in use");
    // The stack's own Romanian words never end up inside a sentence of another language.
    EXPECT_EQ(explain_error({K::transport, "eroare de transport"}).str(),
              "Connection to the server failed: the message couldn't be sent");
    // `describe` gives a lower-case phrase without a full stop, which can stand inside a longer
    // sentence. Here too the kind picks the words and the Romanian text is dropped.
    EXPECT_EQ(describe({K::dialog_ended, "dialog încheiat"}).str(), "the call has ended");
    EXPECT_EQ(describe({K::stopped, "stiva SIP oprită"}).str(), "the SIP connection was stopped");
    // The language can change between calls: the same kinds now give Italian, while the "DNS: "
    // prefix reads the same in each language tried.
    i18n::set_app_lang(i18n::UiLanguage::it);
    EXPECT_EQ(explain_error({K::dns, "x"}).str(), "DNS: x");
    EXPECT_EQ(explain_error({K::timeout, "x"}).str(), "Il server SIP non ha risposto (timeout).");
    i18n::set_app_lang(i18n::UiLanguage::ro);
    EXPECT_EQ(explain_error({K::transport, "x"}).str(), "Conexiunea la server a eșuat: mesajul nu a putut fi trimis");
}

// A sentence is the code, the server's reason and an explanation chosen by the code. Codes may
// share an explanation, as 401 with 407 and 480 with 503 do, and 500 gets the general one.
TEST_F(FailureTexts, StatusExplanations) {
    struct Case {
        std::uint16_t code;
        const char* text;
        const char* sentence;
    };
    // The reason is normalised before use: "401 Unauthorized" does not repeat its code, and "
    // Service Unavailable " loses its outer spaces. An empty reason still leaves the separating
    // space, hence "404 :".
    const Case cases[] = {
        {401, "Unauthorized", "401 Unauthorized: the username or password wasn't accepted."},
        {401, "401 Unauthorized", "401 Unauthorized: the username or password wasn't accepted."},
        {407, "Proxy Authentication Required",
         "407 Proxy Authentication Required: the username or password wasn't accepted."},
        {403, "403 Forbidden",
         "403 Forbidden: the server rejects the account (wrong password or account not allowed to register)."},
        {404, "", "404 : the user doesn't exist on the server."},
        {423, "Interval Too Brief", "423 Interval Too Brief: the registration interval is too short."},
        {480, "Temporarily Unavailable", "480 Temporarily Unavailable: the server is unavailable right now."},
        {503, " Service Unavailable ", "503 Service Unavailable: the server is unavailable right now."},
        {500, "Server Internal Error", "500 Server Internal Error: unexpected response from the server."},
    };
    for (const auto& c : cases) EXPECT_EQ(explain_status(c.code, c.text).str(), c.sentence) << c.code << " " << c.text;
    // Only the explanation is translated; the server's reason phrase stays as it was received.
    i18n::set_app_lang(i18n::UiLanguage::es);
    EXPECT_EQ(explain_status(404, "Not Found").str(), "404 Not Found: el usuario no existe en el servidor.");
}

TEST(SipHeaders, ValuesByNameInMessageOrder) {
    // Names are matched without regard to case or outer spaces, and "m" is SIP's compact form of
    // Contact.
    const std::vector<SipHeader> headers{
        {"Via", "SIP/2.0/UDP 192.168.1.20:5060"},
        {" min-expires ", " 120 "},
        {"Contact", "<sip:100@192.168.1.20:5060>;expires=60"},
        {"m", " <sip:100@192.168.1.21:5062> "},
        {"Min-Expires", "300"},
    };
    // The first match wins and is trimmed: " 120 " gives "120", and the later 300 is ignored.
    EXPECT_EQ(header_value(headers, "Min-Expires"), std::optional<std::string>("120"));
    // The whole name must match, so neither Min-Expires nor the `expires=60` parameter of a
    // Contact counts as Expires.
    EXPECT_EQ(header_value(headers, "Expires"), std::nullopt);
    EXPECT_EQ(contact_values(headers), (std::vector<std::string>{"<sip:100@192.168.1.20:5060>;expires=60",
                                                                 "<sip:100@192.168.1.21:5062>"}));
}

// The count is of distinct hosts among the contacts, less those listed as the device's own.
TEST(SipHeaders, OtherDevicesOnTheSameUser) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        V contacts;
        V own;
        std::uint32_t count;
    };
    // One header value carrying two bindings, so the count depends on splitting at the comma.
    const V two_bindings{"<sip:100@192.168.1.20:5060>;expires=60, <sip:100@192.168.1.21:5062>"};
    const Case cases[] = {
        {"the own binding left out", two_bindings, {"192.168.1.20"}, 1},
        {"no own address", two_bindings, {}, 2},
        {"public address reported by the registrar", two_bindings, {"10.0.0.1", "192.168.1.21"}, 1},
        {"IPv6 in brackets, upper case", {"<sip:100@[2001:DB8::5]:5060>"}, {"2001:db8::5"}, 0},
        {"star", {"*"}, {}, 0},
        {"a host name always counts", {"<sip:100@phone.example.com>"}, {"192.168.1.20"}, 1},
        {"same host, two ports", {"<sip:100@192.168.1.30:5060>", "sip:100@192.168.1.30:5070;expires=30"}, {}, 1},
        {"bare address without user", {"sip:192.168.1.40:5060;transport=tcp"}, {}, 1},
        {"a leading colon names nothing", {"sip:@:5060"}, {}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(other_devices(c.contacts, c.own), c.count) << c.what;
}

}  // namespace
}  // namespace vortell::telephony::sip
