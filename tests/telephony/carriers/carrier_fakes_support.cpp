/*
 * Answers the HTTP requests of the carrier tests from plain in-memory fields, with small parsers
 * for targets and form text beside the two call operators. Both operators hold `mu` for the whole
 * request and pass the same gate: log the line, apply a demanded failure, check the credentials,
 * then match method and path and end in a 404. The fields a request changes are the ones a test
 * seeds and reads. The mutex is not recursive, so a test that locks `mu` itself must let go before
 * it calls a view such as `take_log`.
 */
#include "telephony/carriers/carrier_fakes.h"

#include <algorithm>

#include "telephony/zadarma/api.h"

namespace vortell::testing::carriers {

namespace {

Reply ok_json(const json::Value& v) { return Reply::json(200, v.dump()); }

Reply telnyx_error(int status, std::string code, std::string title) {
    json::Value e = {{"code", std::move(code)}, {"title", std::move(title)}};
    return Reply::json(status, json::Value{{"errors", json::Value::array({e})}}.dump());
}

// Cuts at the first '?' and drops it: "/a?b=1" gives {"/a", "b=1"}. Neither half is decoded here,
// so an encoded slash cannot change the path's shape and a signature can be checked over the text
// as it was sent.
std::pair<std::string, std::string> split_target(const std::string& target) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {target, ""};
    return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace

// One pass, so what was decoded is not decoded again: "%2526" gives "%26". `plus_is_space` is true
// for form text and false for path segments, where '+' is an ordinary character.
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            // Also takes a '%' with fewer than two characters after it, which stays as it is: "%2"
            // gives "%2".
            out += c;
        }
    }
    return out;
}

// Splits before it decodes, so an encoded separator stays inside its value: "a=1%262&b" gives
// {"a", "1&2"} and {"b", ""}. Order and duplicates are kept; a trailing '&' adds nothing, while
// "&&" adds an empty pair.
Form parse_form(std::string_view text) {
    Form out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto pair = text.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) out.emplace_back(percent_decode(pair, true), "");
        else out.emplace_back(percent_decode(pair.substr(0, eq), true), percent_decode(pair.substr(eq + 1), true));
        // Needed to end the loop: with no '&' left, amp + 1 wraps to 0 and remove_prefix would
        // remove nothing.
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

// The first match wins. A name sent without a value is found with an empty string, which differs
// from nullopt; the SIP redirection PUT relies on that.
std::optional<std::string> form_value(const Form& form, std::string_view name) {
    for (const auto& [k, v] : form)
        if (k == name) return v;
    return std::nullopt;
}

// ---- Telnyx -------------------------------------------------------------------------------------

Reply FakeTelnyx::operator()(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    const std::string line = r.method + " " + r.target;
    // Logged before the checks, so a refused request shows in the log too.
    log.push_back(line);
    // The prefix is compared with the query included: "GET /credential_connections?" fails the
    // search by name, "GET /credential_connections/" the read by id. An empty prefix would match
    // each line, so it means no failure. Nothing has changed in the state at this point.
    if (!fail.empty() && line.starts_with(fail)) return telnyx_error(fail_status, "10001", "Inconsistent request");
    auto auth = r.headers.find("authorization");
    if (auth == r.headers.end() || auth->second != "Bearer " + key)
        return telnyx_error(401, "10009", "Authentication failed");
    const auto [path, query] = split_target(r.target);
    const json::Value body = r.body.empty() ? json::Value(nullptr) : json::Value::parse(r.body);
    auto number_json = [](const Number& n) {
        json::Value v = {{"id", n.id}, {"phone_number", n.phone_number}, {"status", "active"}};
        v["connection_id"] = n.connection_id.empty() ? json::Value(nullptr) : json::Value(n.connection_id);
        v["messaging_profile_id"] =
            n.messaging_profile_id.empty() ? json::Value(nullptr) : json::Value(n.messaging_profile_id);
        v["hd_voice_enabled"] = n.hd_voice;
        v["tags"] = json::Value::array();
        return v;
    };
    // The pointer leads into `numbers`: it holds only while the lock is held and the vector does
    // not grow.
    auto find_number = [&](const std::string& id) -> Number* {
        for (auto& n : numbers)
            if (n.id == id) return &n;
        return nullptr;
    };

    if (r.method == "GET" && path == "/balance")
        return ok_json({{"data", {{"balance", "12.50"}, {"available_credit", "12.50"}, {"currency", "USD"}}}});
    // One page whatever page number and size are asked for.
    if (r.method == "GET" && path == "/phone_numbers") {
        json::Value data = json::Value::array();
        for (const auto& n : numbers) data.push_back(number_json(n));
        return ok_json({{"data", data}, {"meta", {{"total_pages", 1}, {"page_number", 1}}}});
    }
    const std::string numbers_prefix = "/phone_numbers/";
    if (path.starts_with(numbers_prefix)) {
        std::string rest = path.substr(numbers_prefix.size());
        // Cut from the raw text before decoding, so an id with an encoded "%2Fvoice" at its end
        // stays whole. "/voice" has 6 characters: "N1/voice" becomes "N1".
        const bool voice = rest.ends_with("/voice");
        if (voice) rest.resize(rest.size() - 6);
        // A path segment: an id must arrive percent-encoded, never as extra segments.
        if (rest.find('/') != std::string::npos) return telnyx_error(404, "10005", "Resource not found");
        Number* n = find_number(percent_decode(rest, false));
        if (!n) return telnyx_error(404, "10005", "Resource not found");
        // Must come before the plain PATCH, which would accept the voice request too and ignore
        // its forwarding. A GET passes both branches and only reads.
        if (r.method == "PATCH" && voice) {
            const auto& f = body.at("call_forwarding");
            n->forwarding = f.at("call_forwarding_enabled").get<bool>();
            n->forwards_to = f.at("forwards_to").get<std::string>();
        } else if (r.method == "PATCH") {
            // Only members present in the body change, so attaching a connection leaves HD voice
            // as it was. A null connection detaches the number.
            if (body.contains("connection_id"))
                n->connection_id = body["connection_id"].is_null() ? "" : body["connection_id"].get<std::string>();
            if (body.contains("hd_voice_enabled")) n->hd_voice = body["hd_voice_enabled"].get<bool>();
        }
        return ok_json({{"data", number_json(*n)}});
    }
    if (path == "/credential_connections" && r.method == "GET") {
        // Stays empty without the filter, and an empty text is found in each name, so the whole
        // list is returned. With it the match is "contains": a longer name that includes the
        // wanted one is returned as well.
        std::string wanted;
        for (const auto& [k, v] : parse_form(query))
            if (k == "filter[connection_name][contains]") wanted = v;
        json::Value data = json::Value::array();
        for (const auto& [id, c] : connections)
            if (c.name.find(wanted) != std::string::npos)
                data.push_back({{"id", id}, {"connection_name", c.name}, {"user_name", c.user}});
        return ok_json({{"data", data}});
    }
    if (path == "/credential_connections" && r.method == "POST") {
        // The counter does not go back on DELETE, so ids are not reused: conn-1 erased, the next
        // is conn-2. Equal names are accepted, which lets a repeated POST show in
        // `connection_count`.
        Connection c{"conn-" + std::to_string(++created), body.at("connection_name").get<std::string>(),
                     body.at("user_name").get<std::string>(), body.at("password").get<std::string>()};
        connections[c.id] = c;
        return ok_json({{"data", {{"id", c.id}, {"connection_name", c.name}}}});
    }
    const std::string conn_prefix = "/credential_connections/";
    if (path.starts_with(conn_prefix)) {
        const std::string id = percent_decode(path.substr(conn_prefix.size()), false);
        auto it = connections.find(id);
        if (it == connections.end()) return telnyx_error(404, "10005", "Resource not found");
        if (r.method == "DELETE") {
            connections.erase(it);
            // Uses the local `id`, since `it` is invalid after the erase.
            return ok_json({{"data", {{"id", id}}}});
        }
        if (r.method == "PATCH") {
            it->second.name = body.at("connection_name").get<std::string>();
            it->second.user = body.at("user_name").get<std::string>();
            it->second.password = body.at("password").get<std::string>();
        }
        return ok_json({{"data", {{"id", id}, {"connection_name", it->second.name}}}});
    }
    if (path == "/messages" && r.method == "POST") return ok_json({{"data", {{"id", "msg-1"}}}});
    return telnyx_error(404, "10005", "Resource not found");
}

std::vector<std::string> FakeTelnyx::take_log() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
}

// Returns a copy; an unknown id gives a Number with empty fields, which looks like one without a
// connection.
FakeTelnyx::Number FakeTelnyx::number(const std::string& id) {
    std::lock_guard lock(mu);
    for (const auto& n : numbers)
        if (n.id == id) return n;
    return {};
}

std::size_t FakeTelnyx::connection_count() {
    std::lock_guard lock(mu);
    return connections.size();
}

void FakeTelnyx::set_fail(std::string prefix, int status) {
    std::lock_guard lock(mu);
    fail = std::move(prefix);
    fail_status = status;
}

// ---- Zadarma ------------------------------------------------------------------------------------

Reply FakeZadarma::operator()(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    const std::string line = r.method + " " + r.target;
    log.push_back(line);
    if (!fail.empty() && line.starts_with(fail))
        return Reply::json(fail_status, R"({"status":"error","message":"Internal error"})");
    const auto [path, query] = split_target(r.target);
    // What was signed is exactly what was sent: the query of a GET, the body otherwise.
    const std::string sent = r.method == "GET" ? query : r.body;
    auto auth = r.headers.find("authorization");
    const std::string expected = key + ":" + telephony::zadarma::sign(path, sent, secret);
    if (auth == r.headers.end() || auth->second != expected)
        return Reply::json(401, R"({"status":"error","message":"Not authorized"})");
    if (r.method == "GET" && r.headers.contains("content-type"))
        return Reply::json(400, R"({"status":"error","message":"GET with a body type"})");
    // Goes out with HTTP 200 and after the credentials check, so a client has to look at "status"
    // in the body. It stays in force until the test resets it.
    if (refuse_with) return ok_json({{"status", "error"}, {"message", *refuse_with}});
    const Form form = parse_form(sent);
    auto param = [&](std::string_view name) { return form_value(form, name).value_or(""); };
    auto success = [](json::Value v) {
        v["status"] = "success";
        return ok_json(v);
    };

    if (path == "/v1/info/balance/") return success({{"balance", "12.50"}, {"currency", "EUR"}});
    if (path == "/v1/direct_numbers/") {
        json::Value info = json::Value::array();
        for (const auto& n : numbers) {
            json::Value e = {{"number", n.number}, {"status", "on"}, {"number_name", "Office"}};
            e["sip"] = n.sip.empty() ? json::Value(nullptr) : json::Value(n.sip);
            e["sip_name"] = n.sip_name;
            info.push_back(e);
        }
        return success({{"info", info}});
    }
    if (path == "/v1/direct_numbers/set_sip_id/" && r.method == "PUT") {
        for (auto& n : numbers) {
            if (n.number != param("number")) continue;
            // The name goes with the former login: {"111", "Ana"} set to "222" reads back as
            // {"222", ""}. An empty sip_id detaches the number.
            n.sip = param("sip_id");
            n.sip_name.clear();
            return success(json::Value::object());
        }
        return Reply::json(404, R"({"status":"error","message":"Number not found"})");
    }
    if (path == "/v1/sip/") {
        // Seeded logins must be numeric for stoll, and leading zeros are lost on the way: "00123"
        // goes out as 123.
        json::Value list = json::Value::array();
        // Zadarma sends ids as numbers.
        for (const auto& s : sips) list.push_back({{"id", std::stoll(s)}, {"display_name", "Line " + s}});
        return success({{"sips", list}});
    }
    if (path == "/v1/sip/redirection/" && r.method == "GET") {
        json::Value info = json::Value::array();
        const std::string id = param("id");
        // Asked first because operator[] would add an entry; a login never redirected is answered
        // with an empty list.
        if (redirections.contains(id)) {
            const auto& d = redirections[id];
            info.push_back({{"sip_id", std::stoll(id)},
                            {"status", d.status},
                            {"condition", d.condition},
                            {"destination", d.destination},
                            {"destination_value", d.destination_value}});
        }
        return success({{"info", info}});
    }
    if (path == "/v1/sip/redirection/" && r.method == "PUT") {
        auto& d = redirections[param("id")];
        // Two kinds of request share this route. One with "status" switches and keeps the target;
        // one without it sets the target and keeps the status, "off" for a new entry. If both come
        // together, only the switch counts.
        if (auto status = form_value(form, "status")) {
            d.status = *status;
        } else {
            d.destination = param("type");
            d.destination_value = param("number");
            d.condition = param("condition");
        }
        return success(json::Value::object());
    }
    if (path == "/v1/pbx/internal/") return success({{"pbx_id", std::stoll(pbx_id)}, {"numbers", pbx_numbers}});
    if (path == "/v1/pbx/redirection/" && r.method == "GET") {
        // Here a read adds a default entry: an extension never set answers "off" with the
        // condition "noanswer".
        const auto& d = pbx_redirections[param("pbx_number")];
        return success({{"current_status", d.status}, {"type", d.type}, {"destination", d.destination},
                        {"condition", d.condition}});
    }
    if (path == "/v1/pbx/redirection/" && r.method == "POST") {
        auto& d = pbx_redirections[param("pbx_number")];
        d.status = param("status");
        // Switching off keeps the last type, destination and condition, so they still show in
        // later reads.
        if (d.status == "on") {
            d.type = param("type");
            d.destination = param("destination");
            d.condition = param("condition");
        }
        return success(json::Value::object());
    }
    if (path == "/v1/sms/send/" && r.method == "POST") {
        // "0000" plays the refused recipient: the answer is a success that lists the number under
        // denied_numbers, and nothing is added to `sms`.
        if (param("number") == "0000")
            return success({{"denied_numbers", json::Value::array({{{"number", "0000"}, {"message", " Invalid number "}}})}});
        sms.push_back(param("number") + ": " + param("message"));
        return success({{"denied_numbers", json::Value::array()}});
    }
    return Reply::json(404, R"({"status":"error","message":"Method not found"})");
}

std::vector<std::string> FakeZadarma::take_log() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
}

FakeZadarma::Number FakeZadarma::number(const std::string& n) {
    std::lock_guard lock(mu);
    for (const auto& x : numbers)
        if (x.number == n) return x;
    return {};
}

FakeZadarma::Redirection FakeZadarma::redirection(const std::string& login) {
    std::lock_guard lock(mu);
    return redirections[login];
}

FakeZadarma::PbxRedirection FakeZadarma::pbx_redirection(const std::string& ext) {
    std::lock_guard lock(mu);
    return pbx_redirections[ext];
}

void FakeZadarma::set_fail(std::string prefix, int status) {
    std::lock_guard lock(mu);
    fail = std::move(prefix);
    fail_status = status;
}

}  // namespace vortell::testing::carriers
