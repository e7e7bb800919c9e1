/*
 * Turns operations on a Twilio account into HTTP requests, and the answers into typed values or
 * classified errors. A client is built from the saved SID and token by stored or require. Its
 * methods form an address, usually with account_url, and pass the request to send, which adds the
 * credentials and checks the status; send_json then parses the body and read_as fits it to a
 * record. The one state shared between clients is the test base address, which is read under a
 * mutex when stored builds a client, so an existing client keeps the address it started with.
 */
#include "telephony/twilio/rest.h"

#include <cctype>
#include <mutex>

#include "core/base64.h"
#include "core/i18n.h"
#include "db/settings.h"
#include "secrets/accounts.h"

namespace vortell::telephony::twilio {

namespace http = platform::http;

namespace {

constexpr i18n::Text kStatusDetail{"stare: {}", "status: {}", "stato: {}", "estado: {}"};
constexpr i18n::Text kBadNextPage{"adresa paginii următoare nu e a contului", "the next page's address is not the account's",
                                  "l'indirizzo della pagina successiva non è dell'account",
                                  "la dirección de la página siguiente no es de la cuenta"};

// An empty text counts as blank too. The cast is needed because std::isspace is undefined for
// negative values, which bytes from 0x80 up have where char is signed.
bool is_blank(std::string_view s) {
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

// Covers answers that are valid JSON but don't fit the record, for instance without a required
// field. The label tells the user which request the error belongs to.
template <class T>
Result<T> read_as(const json::Value& value, std::string_view label) {
    auto typed = json::read<T>(value);
    if (!typed) return fail(unexpected_answer(label, typed.error().message));
    return std::move(*typed);
}

// Identifiers are encoded before they enter a path, so that their characters are read as data and
// not as separators of the path or the query.
std::string path_segment(std::string_view text) { return http::percent_encode(text); }

}  // namespace

// ---- VoiceConfig --------------------------------------------------------------------------------

VoiceConfig VoiceConfig::of(const RawNumber& n) {
    // Absent and empty methods are made equal here, so a number with nothing bound compares equal
    // to empty(), whether Twilio left the fields out or sent them blank. A method that is set,
    // such as "GET", is kept.
    auto method = [](const std::optional<std::string>& m) { return m && !m->empty() ? *m : std::string("POST"); };
    return VoiceConfig{n.voice_url.value_or(""),
                       method(n.voice_method),
                       n.status_callback.value_or(""),
                       method(n.status_callback_method),
                       n.voice_application_sid.value_or(""),
                       n.trunk_sid.value_or("")};
}

VoiceConfig VoiceConfig::empty() { return VoiceConfig{"", "POST", "", "POST", "", ""}; }

// The base is joined as it stands, so it has to come without a final slash: with one, the path
// would start with "//twilio/voice".
VoiceConfig VoiceConfig::vortell(std::string_view base) {
    return VoiceConfig{std::string(base) + "/twilio/voice", "POST", std::string(base) + "/twilio/status", "POST", "",
                       ""};
}

// ---- form bodies --------------------------------------------------------------------------------

std::string form_body(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // After the first pair the text holds at least its "=", so each later pair gets a
        // separator even if the first name and value are empty. The pairs A, 1 and B, 2 give
        // "A=1&B=2".
        if (!out.empty()) out += '&';
        out += http::percent_encode(name);
        out += '=';
        out += http::percent_encode(value);
    }
    return out;
}

// ---- the client ---------------------------------------------------------------------------------

namespace {

std::mutex test_base_mu;
std::optional<std::string> test_base;  // GUARDED_BY(test_base_mu)

// Judges the text of the address alone, without resolving a name. After the scheme,
// "localhost:8080/x" is cut to the authority "localhost:8080" and then to the host "localhost".
// Since the account's credentials go to the accepted address, whatever isn't recognised is
// refused.
bool loopback_address(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://")) rest = url.substr(7);
    else if (url.starts_with("https://")) rest = url.substr(8);
    else return false;
    // Without a slash, find gives npos and the whole rest is taken as the authority.
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // In "localhost:1@other" the real host is the part after the "@", while the cut at the colon
    // below would see only "localhost".
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    // This form has to be handled before the cut at the first colon, because the address itself
    // contains colons. After the bracket only the end or a port is accepted.
    if (host.starts_with("[::1]")) return host == "[::1]" || host.starts_with("[::1]:");
    host = host.substr(0, host.find(':'));
    // A name such as "127.evil.example" is not an address on this machine.
    return host == "localhost" ||
           (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

}  // namespace

std::string rest_base() {
    std::lock_guard lock(test_base_mu);
    // The value is copied while the lock is held, so the caller never refers to the shared text.
    return test_base.value_or(std::string(kDefaultRestBase));
}

bool test_use_rest_base(std::optional<std::string> base) {
    // A refused address leaves the current base unchanged. None skips the check and brings
    // Twilio's own address back.
    if (base && !loopback_address(*base)) return false;
    std::lock_guard lock(test_base_mu);
    test_base = std::move(base);
    return true;
}

// Paths are appended with their own leading slash, both in account_url and for the next page of a
// list, so a slash left on the base would be doubled.
TwilioApi::TwilioApi(http::Client http, std::string base, std::string account_sid, std::string auth_token)
    : http_(std::move(http)), base_(std::move(base)), account_sid_(std::move(account_sid)),
      auth_token_(std::move(auth_token)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Having no account is a success with an empty optional, distinct from a failed read. The SID is
// looked up first, so the vault isn't opened when there is none, and the database call has ended
// before the vault is read.
Result<std::optional<TwilioApi>> TwilioApi::stored(db::Db& db, const secrets::Secrets& secrets, http::Client http) {
    auto sid = db.with([](db::Conn& c) { return db::settings::get_raw<std::string>(c, kAccountSidKey); });
    if (!sid) return fail(std::move(sid).error());
    if (!*sid || (*sid)->empty()) return std::optional<TwilioApi>{};
    auto token = secrets.get(secrets::kTwilioAuthToken);
    if (!token) return fail(std::move(token).error());
    if (!*token || (*token)->empty()) return std::optional<TwilioApi>{};
    // The first star opens the Result and the second the optional inside it; both were checked
    // above for the SID and the token.
    return std::optional<TwilioApi>(TwilioApi(std::move(http), rest_base(), std::move(**sid), std::move(**token)));
}

Result<TwilioApi> TwilioApi::require(db::Db& db, const secrets::Secrets& secrets, http::Client http) {
    auto api = stored(db, secrets, std::move(http));
    if (!api) return fail(std::move(api).error());
    if (!*api) return fail(not_connected());
    return std::move(**api);
}

// The suffix is added unchanged, since it may carry slashes and a query. Callers therefore have to
// encode any identifier they put in it.
std::string TwilioApi::account_url(std::string_view suffix) const {
    std::string url = base_;
    url += "/2010-04-01/Accounts/";
    url += path_segment(account_sid_);
    url += suffix;
    return url;
}

Task<std::pair<std::uint16_t, std::string>> TwilioApi::send(http::Request request, std::string label) const {
    request.headers.push_back(http::Header{"Authorization", "Basic " + base64::encode(account_sid_ + ":" + auth_token_),
                                           true});
    // This replaces a timeout the caller may have set on the request.
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
    auto sent = co_await http_.send(std::move(request));
    if (!sent) co_return fail(net_err(sent.error));
    http::Response& res = *sent.response;
    // The body is read before the status is looked at, because classify needs the text of a failed
    // answer as well. The size cap limits the memory one answer can take.
    auto all = co_await res.read_all(kMaxAnswerBytes);
    if (all.error) co_return fail(net_err(*all.error));
    std::string body = all.data ? std::move(*all.data) : std::string();
    const std::uint16_t status = res.status();
    // Redirects fall outside the range as well and are returned as errors.
    if (status < 200 || status > 299) co_return fail(classify(status, body, label));
    co_return std::pair<std::uint16_t, std::string>(status, std::move(body));
}

Task<json::Value> TwilioApi::send_json(http::Request request, std::string label, bool blank_is_null) const {
    auto answer = co_await send(std::move(request), label);
    if (!answer) co_return fail(std::move(answer).error());
    // For callers that allow it, a body of nothing but white space, such as a lone line break, is
    // a success with JSON null. Otherwise it goes on to the parser like any other text.
    if (blank_is_null && is_blank(answer->second)) co_return json::Value(nullptr);
    auto value = json::parse(answer->second);
    if (!value) co_return fail(unexpected_answer(label, value.error().message));
    co_return std::move(*value);
}

Task<json::Value> TwilioApi::get_value(std::string url, std::string label) const {
    http::Request request;
    request.method = http::Method::get;
    request.url = std::move(url);
    co_return co_await send_json(std::move(request), std::move(label), false);
}

Task<json::Value> TwilioApi::post_form(std::string url, FormFields fields, std::string label) const {
    http::Request request;
    request.method = http::Method::post;
    request.url = std::move(url);
    request.headers.push_back(http::Header{"Content-Type", "application/x-www-form-urlencoded", false});
    request.body = form_body(fields);
    // A request accepted without a body counts as done here, so callers that need a field of the
    // answer have to be ready for JSON null.
    co_return co_await send_json(std::move(request), std::move(label), true);
}

Task<json::Value> TwilioApi::post_multipart(std::string url, std::vector<http::FormPart> parts,
                                            std::string label) const {
    http::FormBody form = http::multipart(parts);
    http::Request request;
    request.method = http::Method::post;
    request.url = std::move(url);
    // The content type carries the boundary that separates the parts, so the header and the body
    // have to come from the same FormBody.
    request.headers.push_back(http::Header{"Content-Type", std::move(form.content_type), false});
    request.body = std::move(form.body);
    co_return co_await send_json(std::move(request), std::move(label), false);
}

Task<void> TwilioApi::del(std::string url, std::string label) const {
    http::Request request;
    request.method = http::Method::del;
    request.url = std::move(url);
    auto answer = co_await send(std::move(request), std::move(label));
    // Treating a missing resource as deleted lets a removal that stopped halfway be run again from
    // the start.
    if (!answer && answer.error().code != ErrorCode::not_found) co_return fail(std::move(answer).error());
    co_return Result<void>{};
}

Task<std::optional<std::string>> TwilioApi::fetch_account() const {
    const std::string label = kLabelAccount.str();
    auto value = co_await get_value(account_url(".json"), label);
    if (!value) co_return fail(std::move(value).error());
    auto account = read_as<Account>(*value, label);
    if (!account) co_return fail(std::move(account).error());
    // A successful HTTP status doesn't prove that the account is usable, so its own status is read
    // from the body before the name is returned.
    if (account->status && *account->status != "active")
        co_return fail(suspended_error(i18n::format(kStatusDetail, *account->status)));
    co_return std::move(account->friendly_name);
}

Task<std::vector<RawNumber>> TwilioApi::list_numbers() const {
    const std::string label = kLabelNumberList.str();
    std::vector<RawNumber> numbers;
    std::string url = account_url("/IncomingPhoneNumbers.json?PageSize=" + std::to_string(kPageSize));
    // The cap ends the loop even if each answer names a further page. At 1000 numbers a page it
    // allows 100,000; when it is reached, the numbers gathered so far are returned without an
    // error.
    for (int page = 0; page < kMaxPages; ++page) {
        auto value = co_await get_value(url, label);
        if (!value) co_return fail(std::move(value).error());
        auto parsed = read_as<NumberPage>(*value, label);
        if (!parsed) co_return fail(std::move(parsed).error());
        for (auto& n : parsed->incoming_phone_numbers) numbers.push_back(std::move(n));
        if (!parsed->next_page_uri || parsed->next_page_uri->empty()) break;
        // Twilio's next page is a path under the API: anything else would send the account's
        // credentials to an address of the answer's choosing.
        if (!parsed->next_page_uri->starts_with('/') || parsed->next_page_uri->starts_with("//"))
            co_return fail(unexpected_answer(label, kBadNextPage.str()));
        // The address of the next page already holds the full path and query, so it is joined to
        // the bare base. account_url would put the account's path in front a second time.
        url = base_ + *parsed->next_page_uri;
    }
    co_return numbers;
}

Task<RawNumber> TwilioApi::get_number(std::string number_sid) const {
    const std::string label = kLabelNumber.str();
    auto value = co_await get_value(account_url("/IncomingPhoneNumbers/" + path_segment(number_sid) + ".json"), label);
    if (!value) co_return fail(std::move(value).error());
    co_return read_as<RawNumber>(*value, label);
}

// All six fields are sent each time, the empty ones included: an empty value clears a setting at
// Twilio, while a field left out would keep its old value. Putting back a saved configuration
// depends on this.
Task<RawNumber> TwilioApi::set_voice(std::string number_sid, VoiceConfig config) const {
    FormFields fields{{"VoiceUrl", std::move(config.voice_url)},
                      {"VoiceMethod", std::move(config.voice_method)},
                      {"StatusCallback", std::move(config.status_callback)},
                      {"StatusCallbackMethod", std::move(config.status_callback_method)},
                      {"VoiceApplicationSid", std::move(config.voice_application_sid)},
                      {"TrunkSid", std::move(config.trunk_sid)}};
    http::Request request;
    request.method = http::Method::post;
    request.url = account_url("/IncomingPhoneNumbers/" + path_segment(number_sid) + ".json");
    request.headers.push_back(http::Header{"Content-Type", "application/x-www-form-urlencoded", false});
    request.body = form_body(fields);
    // Goes through send and not post_form, so that an unreadable answer can be reported as
    // unexpected_voice_answer. By then Twilio has answered with success, so the number may already
    // have its new settings although this method returns an error.
    auto answer = co_await send(std::move(request), kLabelNumber.str());
    if (!answer) co_return fail(std::move(answer).error());
    auto value = json::parse(answer->second);
    if (!value) co_return fail(unexpected_voice_answer(value.error().message));
    auto number = json::read<RawNumber>(*value);
    if (!number) co_return fail(unexpected_voice_answer(number.error().message));
    co_return std::move(*number);
}

// The body of the answer isn't parsed, so its content can't turn a successful hang-up into an
// error. Unlike del, this reports a call that isn't found as a failure.
Task<void> TwilioApi::complete_call(std::string call_sid) const {
    http::Request request;
    request.method = http::Method::post;
    request.url = account_url("/Calls/" + path_segment(call_sid) + ".json");
    request.headers.push_back(http::Header{"Content-Type", "application/x-www-form-urlencoded", false});
    request.body = form_body(FormFields{{"Status", "completed"}});
    auto answer = co_await send(std::move(request), kLabelCall.str());
    if (!answer) co_return fail(std::move(answer).error());
    co_return Result<void>{};
}

Task<void> TwilioApi::update_call_twiml(std::string call_sid, std::string twiml) const {
    http::Request request;
    request.method = http::Method::post;
    request.url = account_url("/Calls/" + path_segment(call_sid) + ".json");
    request.headers.push_back(http::Header{"Content-Type", "application/x-www-form-urlencoded", false});
    // Posts to the same call resource as complete_call, but with new instructions in place of a
    // final status. The TwiML is sent as given, encoded for the form and not checked here, so the
    // caller has to supply a well-formed document with its values already escaped.
    request.body = form_body(FormFields{{"Twiml", std::move(twiml)}});
    auto answer = co_await send(std::move(request), kLabelCall.str());
    if (!answer) co_return fail(std::move(answer).error());
    co_return Result<void>{};
}

}  // namespace vortell::telephony::twilio
