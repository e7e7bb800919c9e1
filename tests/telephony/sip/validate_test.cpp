// Validation of an account before it is saved: the order of the checks, the server and port
// split, trimming, the limits clamped or refused by account kind, and the managed carriers.
#include <gtest/gtest.h>

#include <functional>

#include "core/i18n.h"
#include "telephony/sip/validate.h"

namespace vortell::telephony::sip {
namespace {

// Passes account configurations through validate and compares either the refusal or the cleaned
// copy it returns. Each test starts from a configuration that is accepted and changes a few
// fields, so a refusal or a changed value can be traced to that field. Refusals are checked by
// code and by full English sentence, which is why the language is set before each test. The last
// test covers managed, a separate check that depends on the account kind alone.
class Validate : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_app_lang(i18n::UiLanguage::en); }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    static SipConfig good() {
        SipConfig c;
        c.server = "pbx.example.com";
        c.username = "100";
        return c;
    }
};

// Shared by the cases below, since different mistakes in the same field give the same sentence.
constexpr const char* kServerText =
    "The SIP server is a domain name or an IP address (e.g. 192.168.1.20 or pbx.example.com).";
constexpr const char* kUserText = "The SIP user (extension) is required, with no spaces or “@”.";

TEST_F(Validate, RefusalsInTheirOrder) {
    struct Case {
        const char* what;
        std::string label;
        std::function<void(SipConfig&)> change;
        ErrorCode code;
        const char* message;
    };
    // The first two rows break several rules at once, and the message shows which check comes
    // first: the label, then the mode, then the other fields. The rest break one rule each.
    const Case cases[] = {
        {"blank label first", " \t ", [](SipConfig& c) { c.mode = SipMode::ip_trunk; c.server = ""; },
         ErrorCode::invalid_input, "Give the connection a name (e.g. “Office Asterisk”)."},
        {"IP trunk before any other field", "Office", [](SipConfig& c) { c.mode = SipMode::ip_trunk; c.server = "a b"; },
         ErrorCode::coming_soon, "IP-based trunks (no registration) are coming soon: they need a public IP."},
        {"server empty after prefixes", "Office", [](SipConfig& c) { c.server = " sips:sip: "; },
         ErrorCode::invalid_input, kServerText},
        {"server with @", "Office", [](SipConfig& c) { c.server = "100@pbx.example.com"; },
         ErrorCode::invalid_input, kServerText},
        {"server with /", "Office", [](SipConfig& c) { c.server = "pbx.example.com/sip"; },
         ErrorCode::invalid_input, kServerText},
        {"server with ;", "Office", [](SipConfig& c) { c.server = "pbx.example.com;transport=tcp"; },
         ErrorCode::invalid_input, kServerText},
        {"empty user", "Office", [](SipConfig& c) { c.username = "  "; }, ErrorCode::invalid_input, kUserText},
        {"user with @", "Office", [](SipConfig& c) { c.username = "100@pbx"; }, ErrorCode::invalid_input, kUserText},
        {"user with :", "Office", [](SipConfig& c) { c.username = "100:pw"; }, ErrorCode::invalid_input, kUserText},
        {"user with a space", "Office", [](SipConfig& c) { c.username = "1 00"; }, ErrorCode::invalid_input, kUserText},
        {"header source without a header", "Office",
         [](SipConfig& c) {
             // The header name is only required when the called number is read from a header, and
             // three spaces count as no name.
             c.did_source = DidSource::header;
             c.did_header = "   ";
         },
         ErrorCode::invalid_input, "Enter the name of the header the called number is read from."},
        {"expiry below 60", "Office", [](SipConfig& c) { c.register_expires = 59; }, ErrorCode::invalid_input,
         "Registration expiry must be between 60 and 7200 seconds."},
        {"expiry above 7200", "Office", [](SipConfig& c) { c.register_expires = 7201; }, ErrorCode::invalid_input,
         "Registration expiry must be between 60 and 7200 seconds."},
        {"no codec", "Office", [](SipConfig& c) { c.codecs.clear(); }, ErrorCode::invalid_input,
         "Choose at least one codec (G.722, PCMU or PCMA)."},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so one change cannot leak into the next.
        SipConfig config = good();
        c.change(config);
        const auto r = validate(SipAccountKind::generic, c.label, config);
        // Must be fatal: after a success there is no error for the next lines to read.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
}

TEST_F(Validate, ServerAndPortSplit) {
    using Port = std::optional<std::uint16_t>;
    struct Case {
        const char* server;
        Port port;  // as typed in its own field
        const char* host;
        Port stored;
    };
    const Case cases[] = {
        {" sip:192.168.1.20:5080 ", std::nullopt, "192.168.1.20", Port(5080)},
        {"sip:192.168.1.20:5080", Port(5060), "192.168.1.20", Port(5060)},  // the field wins
        {"sips:sips:sip:sip:pbx.example.com", std::nullopt, "pbx.example.com", std::nullopt},
        {"pbx.example.com:0", std::nullopt, "pbx.example.com", std::nullopt},
        {"pbx.example.com:99999", Port(5062), "pbx.example.com", Port(5062)},  // too big: dropped, host cut
        {"pbx.example.com:99999", std::nullopt, "pbx.example.com", std::nullopt},
        {"fd00::1", std::nullopt, "fd00::1", std::nullopt},  // IPv6 stays whole
        {"pbx.example.com:sip", std::nullopt, "pbx.example.com:sip", std::nullopt},
        {"SIP:pbx.example.com", std::nullopt, "SIP:pbx.example.com", std::nullopt},  // prefixes in lower case only
        {"pbx.example.com", Port(0), "pbx.example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        SipConfig config = good();
        config.server = c.server;
        config.port = c.port;
        const auto r = validate(SipAccountKind::generic, "Office", config);
        ASSERT_TRUE(r) << c.server << ": " << r.error();
        EXPECT_EQ(r->server, c.host) << c.server;
        EXPECT_EQ(r->port, c.stored) << c.server;
    }
}

TEST_F(Validate, TrimsAndDropsBlankOptionalTexts) {
    SipConfig config = good();
    config.username = "  100 ";
    // An optional text of blanks only becomes absent, not an empty string.
    config.auth_username = " ";
    config.realm = " asterisk ";
    // The port stays in the text here, unlike the server, where it moves to a field of its own.
    // Repeated "sip:" prefixes all go.
    config.outbound_proxy = " sip:sip:sbc.example.com:5061 ";
    config.did_header = " X-Called ";
    auto r = validate(SipAccountKind::generic, "  Office  ", config);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->username, "100");
    EXPECT_EQ(r->auth_username, std::nullopt);
    EXPECT_EQ(r->realm, std::optional<std::string>("asterisk"));
    EXPECT_EQ(r->outbound_proxy, std::optional<std::string>("sbc.example.com:5061"));
    EXPECT_EQ(r->did_header, std::optional<std::string>("X-Called"));

    // A "sips:" prefix is kept on the proxy, whereas the server field loses it.
    config.outbound_proxy = "sips:sbc.example.com";
    EXPECT_EQ(validate(SipAccountKind::generic, "Office", config)->outbound_proxy,
              std::optional<std::string>("sips:sbc.example.com"));
}

TEST_F(Validate, LimitsByKind) {
    struct Case {
        SipAccountKind kind;
        std::uint32_t expires;
        std::optional<std::uint32_t> stored;  // none: refused
    };
    // A generic account outside 60 to 7200 is refused, since the user typed the value. For the
    // carriers it is moved to the nearest limit: 600 to 3600 for Twilio, 60 to 3600 for Telnyx and
    // Zadarma. So 60 becomes 600 on Twilio, and 10000 on Telnyx becomes 3600 with no error.
    const Case cases[] = {
        {SipAccountKind::generic, 59, std::nullopt},  {SipAccountKind::generic, 60, 60},
        {SipAccountKind::generic, 7200, 7200},        {SipAccountKind::generic, 7201, std::nullopt},
        {SipAccountKind::twilio, 60, 600},            {SipAccountKind::twilio, 7200, 3600},
        {SipAccountKind::telnyx, 30, 60},             {SipAccountKind::telnyx, 10000, 3600},
        {SipAccountKind::zadarma, 30, 60},            {SipAccountKind::zadarma, 7200, 3600},
    };
    for (const auto& c : cases) {
        SipConfig config = good();
        config.register_expires = c.expires;
        const auto r = validate(c.kind, "Office", config);
        if (!c.stored) {
            EXPECT_FALSE(r) << c.expires;
            // A refused case has no stored value to compare.
            continue;
        }
        ASSERT_TRUE(r) << c.expires << ": " << r.error();
        EXPECT_EQ(r->register_expires, *c.stored) << json::enum_to_str(c.kind) << " " << c.expires;
    }

    struct Clamp {
        // Each input is followed by the value expected after validation.
        std::uint32_t keepalive, keepalive_stored, calls, calls_stored;
    };
    // These two limits are clamped even for a generic account: keepalive to 10 to 300 s, calls to
    // 1 to 32. The first row is below both, the second above both, the third inside and unchanged.
    for (const auto& c : {Clamp{5, 10, 0, 1}, Clamp{1000, 300, 100, 32}, Clamp{25, 25, 4, 4}}) {
        SipConfig config = good();
        config.keepalive_interval_s = c.keepalive;
        config.max_calls = c.calls;
        const auto r = validate(SipAccountKind::generic, "Office", config).value();
        EXPECT_EQ(r.keepalive_interval_s, c.keepalive_stored);
        EXPECT_EQ(r.max_calls, c.calls_stored);
    }

    SipConfig codecs = good();
    // Repeated codecs keep their first place and the order is otherwise preserved: the second pcma
    // and the second pcmu go, leaving pcma, pcmu, g722.
    codecs.codecs = {Codec::pcma, Codec::pcmu, Codec::pcma, Codec::g722, Codec::pcmu};
    EXPECT_EQ(validate(SipAccountKind::generic, "Office", codecs)->codecs,
              (std::vector<Codec>{Codec::pcma, Codec::pcmu, Codec::g722}));
}

TEST_F(Validate, CarrierFieldsPassUntouched) {
    SipConfig config = good();
    // Neither trimmed nor put into lower case, and not refused, although other text fields are
    // trimmed.
    config.twilio_edge = "  Tokyo ";
    config.twilio = TwilioSipResources{};
    config.twilio->domain_sid = "SD1";
    config.tls_verify = false;
    config.transfer_mode = TransferMode::none;
    const auto r = validate(SipAccountKind::twilio, "Twilio", config).value();
    // Compared with the input itself, so any tidying of the carrier fields would fail here.
    EXPECT_EQ(r.twilio_edge, config.twilio_edge);
    EXPECT_EQ(r.twilio, config.twilio);
    EXPECT_FALSE(r.tls_verify);
    EXPECT_EQ(r.transfer_mode, TransferMode::none);
}

TEST_F(Validate, ManagedCarriersAreRefused) {
    // A true result is a success without an error: this kind may be changed by the user. For the
    // kinds the app looks after, the result holds the refusal to show.
    EXPECT_TRUE(managed(SipAccountKind::generic));
    EXPECT_TRUE(managed(SipAccountKind::twilio));
    const auto telnyx = managed(SipAccountKind::telnyx);
    ASSERT_FALSE(telnyx);
    EXPECT_EQ(telnyx.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(telnyx.error().message, "The app manages the Telnyx connection: use “Reconnect” or “Disconnect” on Telnyx.");
    // The sentence follows the language set at the moment of the call. TearDown sets Romanian as
    // well, so nothing has to be restored here.
    i18n::set_app_lang(i18n::UiLanguage::ro);
    EXPECT_EQ(managed(SipAccountKind::zadarma).error().message,
              "Conexiunea Zadarma o administrează aplicația: folosește „Reia conectarea” sau „Deconectează” la Zadarma.");
}

}  // namespace
}  // namespace vortell::telephony::sip
