/*
 * Answers each request by comparing its target with fixed paths, prefixes and suffixes, in order,
 * so a narrow match has to stand before the wider one that would swallow it. Each request is
 * logged first, then checked against the injected faults, and only then routed. One mutex is held
 * from the log entry to the reply, so the counters, the mapped credential list and the stored
 * numbers change one request at a time. Replies depend on what earlier requests did: SIDs count
 * up, build states advance, and updates to numbers are read back later.
 */
#include "telephony/twilio/fake_twilio.h"

#include <algorithm>

#include "telephony/twilio/webhooks.h"

namespace vortell::telephony::twilio::test {

using vortell::testing::RecordedRequest;
using vortell::testing::Reply;

std::string FakeTwilio::account_path() { return "/2010-04-01/Accounts/" + std::string(kFakeAccountSid); }

// Restarts the log, the SID counters, the mapping, the build polls and the failing set. The
// numbers, `gone`, the status overrides, `domain_taken` and `build_states` keep their values, so a
// test that changed those must put them back itself. `fail` is matched as a whole "METHOD target"
// line.
void FakeTwilio::reset(std::string fail) {
    std::lock_guard lock(mu);
    log.clear();
    made.clear();
    mapped.reset();
    polls = 0;
    failing.clear();
    if (!fail.empty()) failing.insert(std::move(fail));
}

std::vector<std::string> FakeTwilio::take_log() {
    std::lock_guard lock(mu);
    // Leaves the log empty, so each call returns just the requests since the previous one.
    return std::exchange(log, {});
}

void FakeTwilio::add_number(const std::string& sid, const std::string& e164, std::optional<std::string> friendly_name,
                            std::string voice_url) {
    json::Value n{{"sid", sid}, {"phone_number", e164}, {"voice_url", voice_url}, {"voice_method", "POST"}};
    // Without a name the key is absent from the JSON, rather than null or empty.
    if (friendly_name) n["friendly_name"] = *friendly_name;
    std::lock_guard lock(mu);
    // Adding the same SID again replaces the earlier number.
    numbers[sid] = std::move(n);
}

Reply FakeTwilio::operator()(const RecordedRequest& r) {
    // Called before the request is logged, so a request held here does not show in the log yet,
    // and other connections can still be answered.
    if (before) before(r);
    std::lock_guard lock(mu);
    const std::string line = r.method + " " + r.target;
    log.push_back(line);
    if (failing.contains(line)) return Reply::json(500, R"({"code":20500,"message":"Internal Server Error"})");
    if (gone.contains(r.target)) return Reply::json(404, R"({"code":20404,"message":"not found"})");
    // A body that does not parse as a form counts as an empty one; the fields read from it below
    // then fall back to empty text or leave the stored value alone.
    auto form = parse_form(r.body).value_or(Params{});
    // Counts per kind: the first credential list is CL1, the second CL2, while the first domain is
    // still SD1.
    auto fresh = [&](const std::string& kind) { return kind + std::to_string(++made[kind]); };
    // `extra` is spliced in as raw JSON and must bring its own leading comma.
    auto sid = [](const std::string& s, std::string extra = "") {
        return Reply::json(200, R"({"sid":")" + s + "\"" + extra + "}");
    };
    const std::string kA = account_path();
    const std::string& t = r.target;
    if (t == kA + ".json") {
        if (account_status != 200) return Reply::json(account_status, R"({"code":20003,"message":"Authenticate"})");
        return Reply::json(200, R"({"friendly_name":"Shop","status":"active"})");
    }
    if (t == kA + "/SIP/CredentialLists.json") return sid(fresh("CL"));
    if (t.starts_with(kA + "/SIP/CredentialLists/") && t.ends_with("/Credentials.json")) return sid(fresh("CR"));
    if (t.starts_with(kA + "/SIP/CredentialLists/")) return sid("CLx");
    if (t == kA + "/SIP/Domains.json") {
        // With `domain_taken` at 2, two creations are refused and the third gets SD1, because a
        // refusal draws no fresh SID.
        if (domain_taken > 0) {
            --domain_taken;
            return Reply::json(400, R"({"code":21232,"message":"Domain name is already in use"})");
        }
        return sid(fresh("SD"), R"(,"domain_name":")" + form_value(form, "DomainName").value_or("") + "\"");
    }
    // Tested ahead of the /SIP/Domains/ prefix, which would otherwise answer a domain's mapping
    // request with a plain SDx.
    if (t.ends_with("/CredentialListMappings.json")) {
        if (r.method == "POST") {
            mapped = form_value(form, "CredentialListSid").value_or("");
            return sid(*mapped);
        }
        return Reply::json(200, R"({"contents":[)" + (mapped ? R"({"sid":")" + *mapped + "\"}" : "") + "]}");
    }
    if (t.starts_with(kA + "/SIP/Domains/")) return sid("SDx");
    if (t == "/v1/Services") return sid(fresh("ZS"));
    if (t.ends_with("/Environments")) return sid("ZE1", R"(,"domain_name":"vortell-1234-production.twil.io")");
    if (t.ends_with("/Functions")) return sid("ZH1");
    if (t.ends_with("/Versions")) return sid(fresh("ZN"));
    if (t.ends_with("/Builds")) return sid(fresh("ZB"));
    if (t.ends_with("/Status")) {
        // Each poll moves one state on and the last one repeats: building, completed, completed.
        // The list must hold at least one state.
        const auto& state = build_states[std::min(polls++, build_states.size() - 1)];
        return Reply::json(200, R"({"status":")" + state + "\"}");
    }
    if (t.ends_with("/Deployments")) return sid("ZD1");
    if (t.starts_with("/v1/Services/")) return sid("ZSx");
    if (!numbers.empty()) {
        // A prefix match, so a query string may follow the path.
        if (t.starts_with(kA + "/IncomingPhoneNumbers.json")) {
            json::Value list = json::Value::array();
            for (const auto& [s, n] : numbers) list.push_back(n);
            return Reply::json(200, json::Value{{"incoming_phone_numbers", list}, {"next_page_uri", nullptr}}.dump());
        }
        const std::string prefix = kA + "/IncomingPhoneNumbers/";
        if (t.starts_with(prefix) && t.ends_with(".json")) {
            // The 5 is the length of ".json": a target ending in /PN7.json looks up PN7.
            auto it = numbers.find(t.substr(prefix.size(), t.size() - prefix.size() - 5));
            if (it == numbers.end()) return Reply::json(404, R"({"code":20404,"message":"not found"})");
            if (r.method == "POST") {
                if (number_update_status != 200)
                    return Reply::json(number_update_status, R"({"message":"Service unavailable"})");
                // Only fields present in the form are written; the others keep their stored value,
                // and a field sent empty is stored as empty text.
                for (const auto& [field, key] : {std::pair{"VoiceUrl", "voice_url"}, {"VoiceMethod", "voice_method"},
                                                 {"VoiceApplicationSid", "voice_application_sid"},
                                                 {"TrunkSid", "trunk_sid"}}) {
                    if (auto v = form_value(form, field)) it->second[key] = *v;
                }
            }
            return Reply::json(200, it->second.dump());
        }
    }
    // With no numbers added, whatever SID is asked for answers as PN1. An accepted update without
    // VoiceUrl clears the stored URL, while a refused one leaves it.
    if (t.starts_with(kA + "/IncomingPhoneNumbers/")) {
        if (r.method == "POST") {
            if (number_update_status != 200) return Reply::json(number_update_status, R"({"message":"Service unavailable"})");
            number_voice_url = form_value(form, "VoiceUrl").value_or("");
        }
        return Reply::json(200, R"({"sid":"PN1","phone_number":"+40700000101","voice_url":")" + number_voice_url + "\"}");
    }
    return Reply::json(404, "{}");
}

}  // namespace vortell::telephony::twilio::test
