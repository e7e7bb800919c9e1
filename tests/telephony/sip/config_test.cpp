// The JSON forms of the SIP account records: the default configuration as written, round trips,
// the reader's refusals, equality, and the written views and status records.
#include <gtest/gtest.h>

#include "core/json.h"
#include "telephony/sip/config.h"
#include "telephony/sip/records.h"

namespace vortell::telephony::sip {
namespace {

// The compiler joins these pieces into one string that is compared exactly, so key order, explicit
// nulls and the lack of spaces all matter. A new field or a changed default must be entered here
// as well.
constexpr const char* kDefaultText =
    R"({"mode":"register","server":"","port":null,"transport":"udp","username":"","auth_username":null,)"
    R"("realm":null,"outbound_proxy":null,"register_expires":600,"keepalive":true,"keepalive_interval_s":25,)"
    R"("codecs":["g722","pcmu","pcma"],"dtmf_mode":"rfc4733","transfer_mode":"refer","did_source":"to",)"
    R"("did_header":null,"tls_verify":true,"max_calls":4,"twilio_edge":null,"twilio":null,"telnyx":null})";

// Each field except mode differs from its default, so one that the writer or reader loses comes
// back as the default and breaks the round-trip comparison. Give a new field a value other than
// its default here too.
SipConfig full() {
    SipConfig c;
    c.mode = SipMode::register_;
    c.server = "pbx.example.com";
    c.port = 5080;
    c.transport = SipTransport::tls;
    c.username = "100";
    c.auth_username = "auth100";
    c.realm = "asterisk";
    c.outbound_proxy = "sbc.example.com:5061";
    c.register_expires = 3600;
    c.keepalive = false;
    c.keepalive_interval_s = 60;
    c.codecs = {Codec::pcma, Codec::g722};
    c.dtmf_mode = DtmfMode::both;
    c.transfer_mode = TransferMode::rest_twilio;
    c.did_source = DidSource::header;
    c.did_header = "X-Called";
    c.tls_verify = false;
    c.max_calls = 12;
    c.twilio_edge = "frankfurt";
    // Two members are set and the others keep their defaults; the written object must still hold
    // all 12 keys.
    c.twilio = TwilioSipResources{};
    c.twilio->domain_name = "vortell-ab12cd.sip.twilio.com";
    c.twilio->function_domain = "vortell-1234.twil.io";
    c.telnyx = TelnyxSipResources{"conn-1", std::nullopt};
    return c;
}

TEST(SipConfigJson, EmptyObjectIsTheDefaultAndWritesAll21Keys) {
    const auto read = json::from_text<SipConfig>("{}");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, SipConfig{});
    EXPECT_EQ(json::to_text(*read), kDefaultText);
    EXPECT_EQ(json::to_ordered(*read).size(), 21u);
    // The array form, trailing values defaulted, is read too.
    const auto array = json::from_text<SipConfig>(R"(["ip_trunk","10.0.0.1",5062])");
    ASSERT_TRUE(array) << array.error().message;
    // Array elements follow the written key order: mode, server, port. The three given values fill
    // those fields, and the rest, codecs among them, keep their defaults.
    EXPECT_EQ(array->mode, SipMode::ip_trunk);
    EXPECT_EQ(array->port, std::uint16_t{5062});
    EXPECT_EQ(array->codecs, SipConfig{}.codecs);
}

TEST(SipConfigJson, RoundTripsEveryFieldAndDropsUnknownKeys) {
    const SipConfig c = full();
    const auto text = json::to_text(c);
    EXPECT_EQ(json::from_text<SipConfig>(text).value(), c);
    EXPECT_EQ(json::to_ordered(c)["twilio"].size(), 12u);
    EXPECT_EQ(json::to_ordered(c)["telnyx"].dump(), R"({"connection_id":"conn-1","connection_name":null})");

    // The unknown key holds a nested object, so the reader must skip a whole value and still read
    // the port after it. A null port reads the same as a missing one.
    const auto with_extra = json::from_text<SipConfig>(R"({"server":"pbx","legacy":{"any":[1,2]},"port":null})");
    ASSERT_TRUE(with_extra) << with_extra.error().message;
    EXPECT_EQ(with_extra->port, std::nullopt);
    EXPECT_EQ(json::to_text(*with_extra).find("legacy"), std::string::npos);
    // An empty codec list is a valid value (saving refuses it).
    EXPECT_TRUE(json::from_text<SipConfig>(R"({"codecs":[]})").value().codecs.empty());
}

// The exact messages are part of the contract, including the order in which the allowed names are
// listed.
TEST(SipConfigJson, ReaderRefusals) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A number of the right type but outside its range is an "invalid value": a u16 ends at 65535,
    // and 4294967296 is one above the largest u32. Null is refused for server, which is a plain
    // string, though it is accepted for the optional port. A repeated key is refused even when
    // both values agree. In the twilio array the 1 lands on the first member, a string.
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct SipConfig"},
        {R"({"mode":"register","mode":"register"})", "duplicate field `mode`"},
        {R"({"transport":"TLS"})", "unknown variant `TLS`, expected one of `udp`, `tcp`, `tls`"},
        {R"({"codecs":["opus"]})", "unknown variant `opus`, expected one of `pcmu`, `pcma`, `g722`"},
        {R"({"did_source":"from"})",
         "unknown variant `from`, expected one of `to`, `request_uri`, `diversion`, `header`"},
        {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"register_expires":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"server":null})", "invalid type: null, expected a string"},
        {R"({"keepalive":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"twilio":{"domain_sid":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"twilio":[1]})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        const auto r = json::from_text<SipConfig>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    // Text left over after a complete value is an error, even though the object itself is valid.
    EXPECT_FALSE(json::from_text<SipConfig>("{} x"));
}

TEST(SipConfigJson, EqualityCoversEveryFieldInOrder) {
    const SipConfig base = full();
    // Applies one change to a fresh copy of base, so the changes do not add up and each result
    // depends on that change alone.
    auto differs = [&](auto change) {
        SipConfig other = base;
        change(other);
        return other != base;
    };
    // The changes reach into both nested records, reverse the codec list, whose order is a
    // preference and so counts, and clear an optional field.
    EXPECT_TRUE(differs([](SipConfig& c) { c.twilio->code_hash = "h"; }));
    EXPECT_TRUE(differs([](SipConfig& c) { c.telnyx->connection_name = "Vortell"; }));
    EXPECT_TRUE(differs([](SipConfig& c) { c.codecs = {Codec::g722, Codec::pcma}; }));
    EXPECT_TRUE(differs([](SipConfig& c) { c.realm = std::nullopt; }));
    // An absent realm and an empty one are different values and must not compare equal.
    SipConfig absent_realm;
    SipConfig empty_realm;
    empty_realm.realm = "";
    EXPECT_NE(absent_realm, empty_realm);
}

// Label, enabled and config must be present, though config may be an empty object. The password is
// optional, and a missing one and an explicit null both read as no value.
TEST(SipAccountInputJson, RequiredMembersAndPassword) {
    const auto minimal = json::from_text<SipAccountInput>(R"({"label":"Office","enabled":true,"config":{}})");
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(minimal->config, SipConfig{});
    EXPECT_EQ(minimal->password, std::nullopt);
    EXPECT_EQ(json::from_text<SipAccountInput>(R"({"label":"x","enabled":false,"config":{},"password":null})")
                  .value()
                  .password,
              std::nullopt);
    struct Case {
        const char* text;
        const char* message;
    };
    // An error inside config is reported with its own message, without naming the outer record.
    // The empty array is refused for its length, since the array form expects 4 elements.
    const Case cases[] = {
        {R"({"enabled":true,"config":{}})", "missing field `label`"},
        {R"({"label":"x","config":{}})", "missing field `enabled`"},
        {R"({"label":"x","enabled":true})", "missing field `config`"},
        {R"({"label":"x","enabled":true,"config":{"mode":"trunk"}})",
         "unknown variant `trunk`, expected one of `register`, `ip_trunk`"},
        {"[]", "invalid length 0, expected struct SipAccountInput with 4 elements"},
    };
    for (const auto& c : cases) {
        const auto r = json::from_text<SipAccountInput>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    // Edge and transport are given here, so number_ids is the one reported as missing.
    const auto request = json::from_text<TwilioSipRequest>(R"({"edge":"dublin","transport":"tls"})");
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message, "missing field `number_ids`");
}

TEST(SipRecordsJson, WrittenViewsKeepTheirKeyOrderAndNulls) {
    // Absent values are written as null rather than left out, so a default record still shows each
    // of its keys.
    EXPECT_EQ(json::to_text(SipRegStatus{}),
              R"({"state":"disabled","error":null,"status_code":null,"expires_s":null,"public_addr":null,)"
              R"("since":0,"active_calls":0,"other_devices":0})");
    SipAccount view;
    view.id = "a1";
    view.kind = SipAccountKind::zadarma;
    view.label = "Zadarma";
    view.password_masked = "\u2022\u2022\u2022\u2022";
    view.number_count = 2;
    view.created_at = 1;
    view.updated_at = 2;
    const auto written = json::to_ordered(view);
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    // to_ordered keeps the order of writing, where a sorted object would start with "config". The
    // list is exact, so a plain "password" key next to the masked one would fail the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "label", "enabled", "config", "password_masked",
                                              "status", "number_count", "created_at", "updated_at"}));
    EXPECT_EQ(written["kind"], "zadarma");
    SipRegStatus registered;
    registered.state = SipRegState::registered;
    // The event wraps the whole status record under one key, with the same null rules as when it
    // is written alone.
    EXPECT_EQ(json::to_text(SipStatusEvent{"a1", registered}),
              R"({"account_id":"a1","status":{"state":"registered","error":null,"status_code":null,)"
              R"("expires_s":null,"public_addr":null,"since":0,"active_calls":0,"other_devices":0}})");
    SipTestResult test;
    test.message = "ok";
    EXPECT_EQ(json::to_text(test),
              R"({"ok":false,"status_code":null,"message":"ok","expires_s":null,"public_addr":null,"elapsed_ms":0})");
    EXPECT_EQ(json::to_text(TwilioSipStatus{}),
              R"({"account":null,"ready":false,"function_url":null,"last_report":null,"function_outdated":false})");
}

// The URI is the server, then the port if one is set, then the transport if it is not the default
// udp.
TEST(AccountSpec, ServerUri) {
    AccountSpec spec;
    spec.config.server = "pbx.example.com";
    EXPECT_EQ(spec.server_uri(), "sip:pbx.example.com");
    spec.config.port = 5080;
    spec.config.transport = SipTransport::tcp;
    EXPECT_EQ(spec.server_uri(), "sip:pbx.example.com:5080;transport=tcp");
    // Clearing the port removes the colon part again. TLS shows only in the transport parameter;
    // the scheme stays "sip:".
    spec.config.port.reset();
    spec.config.transport = SipTransport::tls;
    EXPECT_EQ(spec.server_uri(), "sip:pbx.example.com;transport=tls");
}

}  // namespace
}  // namespace vortell::telephony::sip
