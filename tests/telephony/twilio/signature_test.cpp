// Request signatures against Twilio's own functions (the npm `twilio` package, run with node):
// the same signature for the same request, and the same verdict on every variant of port, scheme,
// duplicate fields and tampering.
#include <gtest/gtest.h>

#include "telephony/twilio/signature.h"
#include "telephony/twilio/twilio_support.h"

namespace vortell::telephony::twilio {
namespace {

using namespace test;

// One ordinary call shared by both tests. The cases that need other fields build their own or
// start from a copy.
const Params kCall{{"CallSid", "CA1234567890ABCDE"}, {"Caller", "+12349013030"}, {"Digits", "1234"},
                   {"From", "+12349013030"}, {"To", "+18005551212"}};

TEST(TwilioSignature, SameSignaturesAsTwilio) {
    // A missing oracle fails the test rather than skipping it, so a machine without node cannot
    // pass by comparing nothing.
    ASSERT_TRUE(Oracle::available()) << "run scripts/bootstrap: tests/peers/twilio-oracle needs its npm packages";
    struct Case {
        const char* what;
        std::string url;
        Params params;
    };
    // The repeated names pin down the less obvious rules: A=1 sent twice is signed as if sent
    // once, and A=zeta with A=alpha is signed with alpha first. Names are case-sensitive, so "a"
    // is a field apart from "A". Empty values and raw blanks in the address are covered as well.
    const std::vector<Case> cases{
        {"a voice request", "https://pub.example/twilio/voice", kCall},
        {"a query in the address", "https://mycompany.com/myapp.php?foo=1&bar=2", kCall},
        {"no parameters", "https://pub.example/twilio/status", {}},
        {"a name twice with one value counts once", "https://pub.example/x",
         {{"B", "2"}, {"A", "1"}, {"A", "1"}}},
        {"a name twice with two values, smaller first", "https://pub.example/x",
         {{"A", "zeta"}, {"A", "alpha"}, {"a", "lower"}}},
        {"values with blanks, symbols and letters beyond ASCII", "https://pub.example:8443/twilio/voice?x=y z",
         {{"CallerName", "Ștefan Țurcanu & Co <x>"}, {"Empty", ""}, {"Plus", "+40 700"}}},
        {"plain http with a port", "http://127.0.0.1:8787/twilio/voice", kCall},
    };
    json::Value batch = json::Value::array();
    for (const auto& c : cases)
        batch.push_back({{"op", "sign"}, {"token", kToken}, {"url", c.url}, {"params", Oracle::params_object(c.params)}});
    // The answers come back in the order of the questions, so index i stands for the same case in
    // both lists.
    const json::Value answers = Oracle::run(batch);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(signature_compute(kToken, cases[i].url, cases[i].params), answers[i].get<std::string>())
            << cases[i].what;
}

TEST(TwilioSignature, SameVerdictsAsTwilio) {
    ASSERT_TRUE(Oracle::available()) << "run scripts/bootstrap: tests/peers/twilio-oracle needs its npm packages";
    struct Case {
        const char* what;
        std::string signed_url;  // what Twilio signed
        Params signed_params;
        std::string checked_url;  // what the application checks against
        Params checked_params;
        std::string token;
        bool valid;
    };
    // Differs from kCall in the From number alone, so a single changed value has to be enough for
    // a refusal.
    const Params tampered{{"CallSid", "CA1234567890ABCDE"}, {"Caller", "+12349013030"}, {"Digits", "1234"},
                          {"From", "+19999999999"}, {"To", "+18005551212"}};
    const std::vector<Case> cases{
        {"exact", "https://pub.example/twilio/voice", kCall, "https://pub.example/twilio/voice", kCall, "t", true},
        {"signed with :443, checked without", "https://pub.example:443/twilio/voice", kCall,
         "https://pub.example/twilio/voice", kCall, "t", true},
        {"signed without, checked with :443", "https://pub.example/twilio/voice", kCall,
         "https://pub.example:443/twilio/voice", kCall, "t", true},
        {"HTTPS in capitals still defaults to 443", "HTTPS://pub.example:443/twilio/voice", kCall,
         "HTTPS://pub.example/twilio/voice", kCall, "t", true},
        {"http defaults to 80", "http://pub.example:80/twilio/voice", kCall, "http://pub.example/twilio/voice", kCall,
         "t", true},
        {"another port is another address", "https://pub.example:8443/twilio/voice", kCall,
         "https://pub.example/twilio/voice", kCall, "t", false},
        {"another host", "https://evil.example/twilio/voice", kCall, "https://pub.example/twilio/voice", kCall, "t",
         false},
        {"another path", "https://pub.example/twilio/status", kCall, "https://pub.example/twilio/voice", kCall, "t",
         false},
        {"a changed field", "https://pub.example/twilio/voice", kCall, "https://pub.example/twilio/voice", tampered,
         "t", false},
        {"a field added", "https://pub.example/twilio/voice", kCall, "https://pub.example/twilio/voice",
         [] {
             Params p = kCall;
             p.emplace_back("Extra", "1");
             return p;
         }(),
         "t", false},
        {"the same value sent twice", "https://pub.example/x", {{"A", "1"}}, "https://pub.example/x",
         {{"A", "1"}, {"A", "1"}}, "t", true},
        {"another token", "https://pub.example/twilio/voice", kCall, "https://pub.example/twilio/voice", kCall,
         "other", false},
    };
    json::Value batch = json::Value::array();
    std::vector<std::string> signatures;
    for (const auto& c : cases) {
        // Signing uses the token "t" throughout; the token of a case is the one on the checking
        // side, so "other" there stands for a changed token. The signature is kept for the second
        // loop, so that both validators judge the same one.
        signatures.push_back(signature_compute("t", c.signed_url, c.signed_params));
        batch.push_back({{"op", "validate"},
                         {"token", c.token},
                         {"signature", signatures.back()},
                         {"url", c.checked_url},
                         {"params", Oracle::params_object(c.checked_params)}});
    }
    const json::Value answers = Oracle::run(batch);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The oracle is held against the table too. If this line fails, the expectation is wrong;
        // if just the next one fails, the C++ check differs from Twilio's.
        EXPECT_EQ(answers[i].get<bool>(), c.valid) << "the oracle on: " << c.what;
        EXPECT_EQ(signature_validate(c.token, c.checked_url, c.checked_params, signatures[i]), c.valid) << c.what;
    }
}

TEST(TwilioSignature, EmptyTokenOrSignatureNeverValidates) {
    // This signature is the correct one for an empty token, so a plain comparison would accept it.
    // Only the explicit refusal of empty tokens makes the next line hold.
    const std::string sig = signature_compute("", "https://pub.example/x", {});
    EXPECT_FALSE(signature_validate("", "https://pub.example/x", {}, sig));
    EXPECT_FALSE(signature_validate("t", "https://pub.example/x", {}, ""));
    // The first form has no port and the second has one. A port missing from the address is filled
    // in by scheme, 443 for https.
    EXPECT_EQ(signature_url_forms("https://h/p?q=1"),
              (std::pair<std::string, std::string>{"https://h/p?q=1", "https://h:443/p?q=1"}));
    // The colons inside the brackets belong to the IPv6 address; just the one after them starts
    // the port. Without a scheme, as in the last case, there is no default port to add and both
    // forms equal the input.
    EXPECT_EQ(signature_url_forms("http://[::1]:8787/p"),
              (std::pair<std::string, std::string>{"http://[::1]/p", "http://[::1]:8787/p"}));
    EXPECT_EQ(signature_url_forms("no-scheme/p"), (std::pair<std::string, std::string>{"no-scheme/p", "no-scheme/p"}));
}

}  // namespace
}  // namespace vortell::telephony::twilio
