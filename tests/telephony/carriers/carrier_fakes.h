// Fake Telnyx and Zadarma APIs for the tests, served by the providers' tiny HTTP server on
// 127.0.0.1. Each keeps the state its API would (numbers and what they ring, credential
// connections, SIP logins, forwardings), logs every request as "METHOD target", checks the
// credentials (Telnyx: the bearer key; Zadarma: the key and the signature of what was actually
// sent) and refuses, on demand, the requests that start with a given "METHOD path".
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "providers/fake_server.h"

namespace vortell::testing::carriers {

using Form = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=x+y%21" as pairs, "+" as a blank and "%XX" decoded.
Form parse_form(std::string_view text);
std::optional<std::string> form_value(const Form& form, std::string_view name);
std::string percent_decode(std::string_view text, bool plus_is_space);

struct FakeTelnyx {
    struct Number {
        std::string id;
        std::string phone_number;
        std::string connection_id;  // empty: none
        std::string messaging_profile_id;
        bool hd_voice = false;
        bool forwarding = false;
        std::string forwards_to;
    };
    struct Connection {
        std::string id;
        std::string name;
        std::string user;
        std::string password;
    };

    std::mutex mu;
    std::string key = "KEY0123456789abcdefTELNYX";
    std::vector<Number> numbers;
    std::map<std::string, Connection> connections;
    int created = 0;
    std::vector<std::string> log;
    // While set, requests whose "METHOD target" starts with this are answered `fail_status`.
    std::string fail;
    int fail_status = 500;

    Reply operator()(const RecordedRequest& r);

    // Thread-safe views for the test.
    std::vector<std::string> take_log();
    Number number(const std::string& id);
    std::size_t connection_count();
    void set_fail(std::string prefix, int status = 500);
};

struct FakeZadarma {
    struct Number {
        std::string number;
        std::string sip;  // empty: none
        std::string sip_name;
    };
    struct Redirection {
        std::string status = "off";
        std::string condition = "always";
        std::string destination;
        std::string destination_value;
    };
    struct PbxRedirection {
        std::string status = "off";
        std::string type;
        std::string destination;
        std::string condition = "noanswer";
    };

    std::mutex mu;
    std::string key = "zkey0123456789";
    std::string secret = "zsecret-0123456789";
    std::vector<Number> numbers;
    std::vector<std::string> sips;  // the account's SIP logins
    std::map<std::string, Redirection> redirections;
    std::string pbx_id = "1234";
    std::vector<std::string> pbx_numbers{"100", "101"};
    std::map<std::string, PbxRedirection> pbx_redirections;
    std::vector<std::string> log;
    std::vector<std::string> sms;  // "number: message"
    std::string fail;
    int fail_status = 500;
    // Refusals Zadarma words in a successful answer ({"status":"error"}).
    std::optional<std::string> refuse_with;

    Reply operator()(const RecordedRequest& r);

    std::vector<std::string> take_log();
    Number number(const std::string& n);
    Redirection redirection(const std::string& login);
    PbxRedirection pbx_redirection(const std::string& ext);
    void set_fail(std::string prefix, int status = 500);
};

}  // namespace vortell::testing::carriers
