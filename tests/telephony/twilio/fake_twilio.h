// Twilio's REST, SIP and Serverless interfaces as the tests meet them, behind the tiny HTTP
// server of the provider tests on 127.0.0.1: resources by SID, every request logged as
// "METHOD target", faults on demand. The Twilio tests and the command tests share it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "providers/fake_server.h"

namespace vortell::telephony::twilio::test {

// The account every fake answers for.
inline constexpr std::string_view kFakeAccountSid = "AC0123456789abcdef0123456789abcdef";

struct FakeTwilio {
    // "/2010-04-01/Accounts/{kFakeAccountSid}".
    static std::string account_path();

    std::mutex mu;
    std::vector<std::string> log;   // GUARDED_BY(mu)
    std::set<std::string> gone;     // targets that answer 404
    std::set<std::string> failing;  // "METHOD target" answered 500
    int account_status = 200;       // of the account check (401: refused credentials)
    int domain_taken = 0;           // domain creations answered with Twilio's 21232
    std::vector<std::string> build_states{"building", "completed"};
    std::size_t polls = 0;
    std::map<std::string, int> made;    // per kind, for fresh SIDs
    std::optional<std::string> mapped;  // the credential list mapped for registration
    // Incoming numbers by SID, as Twilio lists them. Without any, "PN1" answers with
    // `number_voice_url`.
    std::map<std::string, json::Value> numbers;
    std::string number_voice_url;
    int number_update_status = 200;  // of a number's update
    // Runs before each request is answered (on the server's connection thread, without `mu`):
    // a test may hold a request there.
    std::function<void(const vortell::testing::RecordedRequest&)> before;

    // Twilio as a new account has it, with `fail` refused.
    void reset(std::string fail = {});
    std::vector<std::string> take_log();
    void add_number(const std::string& sid, const std::string& e164, std::optional<std::string> friendly_name,
                    std::string voice_url = {});

    vortell::testing::Reply operator()(const vortell::testing::RecordedRequest& r);
};

}  // namespace vortell::telephony::twilio::test
