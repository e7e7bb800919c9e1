/*
 * Sets up calling through Telnyx and keeps the numbers tied to it. Provisioning picks a registrar,
 * finds or creates the one stored account, settles its password in the vault, gives Telnyx a
 * credential connection with the same user name and password, saves the configuration and then
 * points the stored Telnyx numbers at that connection. Pointing, forwarding and release also work
 * on a single number. They share two records per number in the database: the connection it had
 * before, and whether its forwarding was switched on from here. What a failed run has already
 * stored is picked up by the next one.
 */
#include "telephony/telnyx/provision.h"

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/timezone.h"
#include "core/util.h"
#include "db/carrier_steps.h"
#include "db/settings.h"
#include "models/phone.h"
#include "secrets/accounts.h"
#include "telephony/sip/store.h"
#include "telephony/sip/validate.h"
#include "telephony/telnyx/log_impl.h"
#include "telephony/twilio/provision.h"

namespace vortell::telephony::telnyx {

namespace asio = boost::asio;
namespace http = platform::http;
namespace steps = db::carrier_steps;
using models::NumberProvider;
using models::NumberStatus;
using models::PhoneNumber;

namespace {

constexpr i18n::Text kNoConnectionId{"Telnyx nu a întors id-ul conexiunii.", "Telnyx didn't return the connection id.",
                                     "Telnyx non ha restituito l'id della connessione.",
                                     "Telnyx no ha devuelto el id de la conexión."};

constexpr std::string_view kCanadianZones[] = {"America/Toronto",  "America/Halifax",  "America/Vancouver",
                                               "America/Regina",   "America/Montreal", "America/Edmonton",
                                               "America/Winnipeg", "America/St_Johns"};

// Only the exact names above count as Canada; "America/New_York" gives `other` and so the global
// registrar.
Region zone_region(std::string_view zone) {
    for (auto z : kCanadianZones)
        if (zone == z) return Region::canada;
    return Region::other;
}

// The whole text has to be a number up to 65535, apart from one leading "+": "5070" and "+5070"
// give 5070, while "5070x", "70000" and an empty text give none.
std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The status of a number that works, decided by its agent alone; an empty agent id counts as no
// agent. `point_number` writes it once its other steps have succeeded.
NumberStatus right_status(const PhoneNumber& n) {
    return n.agent_id && !n.agent_id->empty() ? NumberStatus::active : NumberStatus::unassigned;
}

// The id of the first connection Telnyx lists under exactly `name`: a connection whose name only
// contains the user name belongs to someone else.
std::optional<std::string> exact_match(const json::Value& answer, std::string_view name) {
    if (!answer.is_object()) return std::nullopt;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return std::nullopt;
    for (const auto& c : *data) {
        // An entry of another shape is passed over, so one odd element can't hide a good match
        // further on.
        if (!c.is_object()) continue;
        auto n = c.find("connection_name");
        auto id = c.find("id");
        if (n == c.end() || id == c.end() || !n->is_string() || !id->is_string()) continue;
        if (n->get<std::string>() == name && !id->get<std::string>().empty()) return id->get<std::string>();
    }
    return std::nullopt;
}

// The connection to use: the stored one while Telnyx still has it, else the one named exactly
// like ours, else a new one (which needs no update).
Task<std::string> find_connection(const TelnyxApi& api, std::optional<std::string> stored, std::string name,
                                  json::Value body) {
    const std::string label = kLabelConnection.str();
    std::optional<std::string> found;
    if (stored) {
        auto read = co_await api.request(http::Method::get, "/credential_connections/" + segment(*stored),
                                         std::nullopt, label);
        // Only "not found" means that the stored connection is gone and opens the way to the
        // search. Any other failure, such as a timeout, ends the run: going on could create a
        // second connection while the first still exists.
        if (read) found = stored;
        else if (read.error().code != ErrorCode::not_found) co_return fail(std::move(read).error());
    }
    if (!found) {
        // Telnyx filters by "contains", so the answer may also hold longer names; `exact_match`
        // then does the real selection.
        const std::string path = "/credential_connections?filter[connection_name][contains]=" +
                                 util::percent_encode(name) + "&page[size]=" + std::to_string(kPageSize);
        auto search = co_await api.request(http::Method::get, path, std::nullopt, label);
        if (!search) co_return fail(std::move(search).error());
        found = exact_match(*search, name);
    }
    if (!found) {
        std::optional<json::Value> create_body = body;
        auto created = co_await api.request(http::Method::post, "/credential_connections", std::move(create_body), label);
        if (!created) co_return fail(std::move(created).error());
        const json::Value* data = created->is_object() && created->contains("data") ? &(*created)["data"] : nullptr;
        // A success without an id in text form is still a failure here, because the id is what the
        // account stores and what the numbers are attached to.
        if (!data || !data->is_object() || !data->contains("id") || !(*data)["id"].is_string())
            co_return fail(no_connection_id());
        co_return (*data)["id"].get<std::string>();
    }
    // An existing connection receives the full body again, so that its user name, password and
    // codecs agree with what the account will register with.
    auto updated = co_await api.update_connection(*found, std::move(body));
    if (!updated) co_return fail(std::move(updated).error());
    co_return *found;
}

// The configuration of a new account; every provisioning then sets its own values over it.
sip::SipConfig initial_config() {
    sip::SipConfig c;
    c.mode = sip::SipMode::register_;
    // The server stays empty only until `provision` writes the chosen registrar; the 600 s
    // registration below is likewise replaced by 180 s in the same run.
    c.server.clear();
    c.port.reset();
    c.transport = sip::SipTransport::udp;
    c.username = generate_username();
    c.register_expires = 600;
    c.keepalive = true;
    c.keepalive_interval_s = 25;
    c.codecs = {sip::Codec::g722, sip::Codec::pcmu, sip::Codec::pcma};
    c.dtmf_mode = sip::DtmfMode::rfc4733;
    c.transfer_mode = sip::TransferMode::refer;
    c.did_source = sip::DidSource::to;
    // This, `max_calls` and the keepalive interval are not set again by `provision`, which starts
    // from the stored configuration, so later changes to them survive a new run.
    c.tls_verify = true;
    c.max_calls = 4;
    return c;
}

}  // namespace

AppError no_connection_id() { return AppError::make(ErrorCode::provider, i18n::Phrase(kNoConnectionId)); }

// ---- the registrar ------------------------------------------------------------------------------

Region region_for(const std::vector<std::string>& e164, std::string_view time_zone) {
    // Numbers are counted by country code: codes beginning with 3 or 4 as Europe, 61 as Australia,
    // the rest as other. A number without a readable code counts nowhere.
    std::uint32_t europe = 0, australia = 0, other = 0;
    for (const auto& n : e164) {
        auto code = phone::country_code(n);
        if (!code) continue;
        if (code->starts_with('3') || code->starts_with('4')) ++europe;
        else if (*code == "61") ++australia;
        else ++other;
    }
    const Region by_zone = zone_region(time_zone);
    if (europe != 0 || australia != 0) {
        // The biggest group; a later group takes a tie.
        Region kept = Region::europe;
        // With 2 European, 2 Australian and 1 other number, Australia takes the tie at 2 and the
        // single other one can't pass it. With 1 European and 1 other number, other takes the tie,
        // and the time zone then decides between Canada and the global registrar.
        std::uint32_t best = europe;
        if (australia >= best) kept = Region::australia, best = australia;
        if (other >= best) kept = Region::other, best = other;
        return kept == Region::other ? by_zone : kept;
    }
    // With numbers from neither group, a European or Australian time zone has no say: the answer
    // is Canada or other.
    if (other != 0) return by_zone;
    // Reached only when no number could be counted, so the time zone is the one hint left.
    if (time_zone.starts_with("Europe/") || time_zone.starts_with("Africa/")) return Region::europe;
    if (time_zone.starts_with("Australia/") || time_zone == "Pacific/Auckland") return Region::australia;
    return by_zone;
}

// Best choice first. The global registrar closes each list, and `pick_registrar` relies on that
// when it falls back on the last entry; a new region has to keep to this order.
std::vector<std::string_view> candidates(Region region) {
    switch (region) {
        case Region::europe: return {kRegistrarEurope, kRegistrarEurope2, kRegistrarGlobal};
        case Region::australia: return {kRegistrarAustralia, kRegistrarGlobal};
        case Region::canada: return {kRegistrarCanada, kRegistrarGlobal};
        case Region::other: break;
    }
    return {kRegistrarGlobal};
}

// Splits at the last colon: "host:5070" gives "host" and 5070, "host" alone has no port, and
// "host:abc" gives "host" with the port unset, as `read_port` refuses the rest.
Registrar split_server(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Registrar{std::string(text), std::nullopt};
    return Registrar{std::string(text.substr(0, colon)), read_port(text.substr(colon + 1))};
}

asio::awaitable<bool> system_resolves(std::string host, std::chrono::milliseconds limit) {
    // getaddrinfo cannot be interrupted: it runs on a thread of its own that only touches this
    // shared state, and is abandoned once the limit has passed.
    struct Lookup {
        std::atomic<bool> done{false};
        std::atomic<bool> found{false};
    };
    // The thread and the coroutine share ownership, so a lookup that ends after the limit still
    // writes to live memory. The host is captured by value for the same reason.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Datagram addresses, since the account registers over UDP.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* result = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), "5060", &hints, &result);
        if (result) ::freeaddrinfo(result);
        // Set before `done`: the waiting side reads `found` once it sees `done`, and in the
        // opposite order it could take the initial false for the answer.
        lookup->found = rc == 0;
        lookup->done = true;
    }).detach();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!lookup->done && std::chrono::steady_clock::now() < deadline) {
        // Waiting on a timer leaves the executor free for other work; the price is that an answer
        // is noticed up to about 25 ms late.
        timer.expires_after(std::chrono::milliseconds(25));
        co_await timer.async_wait(asio::use_awaitable);
    }
    // A lookup still running at the deadline counts as a name that doesn't resolve.
    co_return lookup->done && lookup->found;
}

asio::awaitable<Registrar> pick_registrar(db::Db& db, const std::vector<RawNumber>& numbers,
                                          const ProvisionOptions& options) {
    auto chosen = steps::read_text(db, kSipServerKey);
    // A stored server wins over region and lookups and is used without checking that it resolves.
    // A setting that can't be read is treated like one that isn't set.
    if (chosen && *chosen && !(*chosen)->empty()) co_return split_server(**chosen);
    std::vector<std::string> e164;
    for (const auto& n : numbers) e164.push_back(n.phone_number);
    const std::string zone = options.time_zone ? options.time_zone() : timezone::effective().name;
    const auto list = candidates(region_for(e164, zone));
    // The names are asked one after another, each with the full limit, so three European
    // candidates can take up to three limits.
    for (auto host : list) {
        bool ok = false;
        if (options.resolves) {
            auto asking = options.resolves(std::string(host), options.resolve_limit);
            ok = co_await std::move(asking);
        } else {
            auto asking = system_resolves(std::string(host), options.resolve_limit);
            ok = co_await std::move(asking);
        }
        if (ok) co_return Registrar{std::string(host), std::nullopt};
    }
    // When nothing resolves, the global registrar is used anyway: a DNS failure at this moment
    // doesn't stop provisioning.
    co_return Registrar{std::string(list.back()), std::nullopt};
}

// ---- the account --------------------------------------------------------------------------------

bool valid_username(std::string_view name) {
    if (name.size() < 4 || name.size() > 32) return false;
    // Plain ASCII ranges, so the answer doesn't depend on the locale and accented letters are
    // refused.
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(name.front())) return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// The dashes go because `valid_username` takes only letters and digits. Seven letters and ten hex
// digits make 17 characters, within its limits of 4 and 32.
std::string generate_username() {
    std::string hex;
    for (char c : util::new_uuid())
        if (c != '-') hex += c;
    return "vortell" + hex.substr(0, 10);
}

// Depends on the user name alone, so a run that has no connection id can compute the same name and
// find the connection again.
std::string connection_name(std::string_view user) { return "Vortell " + std::string(user); }

json::Value connection_body(std::string_view user, std::string_view password, std::string_view name) {
    json::Value inbound = json::Value::object();
    // The same three codecs, in the same order, as the account's own list in `provision` (G711U is
    // PCMU, G711A is PCMA); change both together.
    inbound["codecs"] = json::Value::array({"G722", "G711U", "G711A"});
    // The calling number as "+E.164", the called one as "+e164": Telnyx spells them so.
    inbound["ani_number_format"] = "+E.164";
    inbound["dnis_number_format"] = "+e164";
    json::Value body = json::Value::object();
    body["connection_name"] = std::string(name);
    body["user_name"] = std::string(user);
    body["password"] = std::string(password);
    body["active"] = true;
    body["anchorsite_override"] = "Latency";
    body["sip_uri_calling_preference"] = "disabled";
    body["dtmf_type"] = "RFC 2833";
    body["inbound"] = std::move(inbound);
    return body;
}

// An empty stored id reads as none, so callers don't build a request path or attach a number with
// it.
std::optional<std::string> connection_id(const sip::StoredAccount& account) {
    const auto& t = account.config.telnyx;
    if (t && t->connection_id && !t->connection_id->empty()) return t->connection_id;
    return std::nullopt;
}

// An error is a database failure; an empty optional means that no Telnyx account has been stored
// yet.
Result<std::optional<sip::StoredAccount>> stored_account(db::Db& db) {
    return db.with([](db::Conn& c) { return sip::store::telnyx(c); });
}

Task<sip::StoredAccount> provision(db::Db& db, const secrets::Secrets& secrets, const TelnyxApi& api,
                                   const ProvisionOptions& options) {
    // 1.-2. The registrar, by the account's numbers when Telnyx lists them.
    auto listing = co_await api.list_numbers();
    // A failed listing doesn't end the run. The empty list leaves the choice of region to the time
    // zone.
    const std::vector<RawNumber> listed = listing ? std::move(*listing) : std::vector<RawNumber>{};
    auto picking = pick_registrar(db, listed, options);
    const Registrar registrar = co_await std::move(picking);

    // 3. The one stored account, created on the first run.
    auto found = stored_account(db);
    if (!found) co_return fail(std::move(found).error());
    sip::StoredAccount account;
    const bool created = !*found;
    if (*found) {
        account = std::move(**found);
    } else {
        // Inserted before there is a password or a connection, because the vault entry is named
        // after the account's id. The user name generated here is stored with it, so a later run
        // keeps the same one.
        const sip::SipConfig initial = initial_config();
        auto inserted = db.with([&](db::Conn& c) {
            return sip::store::insert(c, sip::SipAccountKind::telnyx, kAccountLabel, true, initial);
        });
        if (!inserted) co_return fail(std::move(inserted).error());
        account = std::move(*inserted);
    }
    // A working copy: the stored configuration stays as it was until the update further down, so a
    // refusal by Telnyx changes nothing in it.
    sip::SipConfig config = account.config;
    // 4. A user name Telnyx would refuse is replaced.
    if (!valid_username(config.username)) config.username = generate_username();

    // 5. The password the account keeps while the vault holds one long enough.
    const std::string vault_key = secrets::sip_password_account(account.id);
    // A new account whose password the keyring refuses goes again: the next try makes one.
    auto forget_new = [&] {
        // An account that existed before this run stays, whatever the vault answers.
        if (!created) return;
        auto removed = db.with([&](db::Conn& c) { return sip::store::remove(c, account.id); });
        if (!removed) logger().error("telnyx: contul nou a rămas fără parolă: {}", removed.error().text());
    };
    auto kept = secrets.get(vault_key);
    // A vault that can't be read is not the same as an absent password: making a new one here
    // could overwrite a good one.
    if (!kept) {
        forget_new();
        co_return fail(std::move(kept).error());
    }
    // An absent password becomes an empty text, which is below the minimum length and so takes the
    // same path as one that is too short.
    std::string password = kept->value_or("");
    if (password.size() < kMinPassword) {
        password = twilio::provision::generate_password();
        // Stored before Telnyx hears of it. If the connection step then fails, the next run reads
        // this password back and sends the same one.
        auto written = secrets.set(vault_key, password);
        if (!written) {
            forget_new();
            co_return fail(std::move(written).error());
        }
    }

    // 6.-7. The credential connection.
    const std::string name = connection_name(config.username);
    auto finding = find_connection(api, connection_id(account), name, connection_body(config.username, password, name));
    auto connection = co_await std::move(finding);
    // From here on a failure keeps the new account and its password. The next run uses both again,
    // and finds by name a connection that was created but whose id was not yet saved.
    if (!connection) co_return fail(std::move(connection).error());

    // 8.-10. The account's configuration, checked as any account is, and stored.
    config.mode = sip::SipMode::register_;
    config.server = registrar.host;
    config.port = registrar.port;
    config.transport = sip::SipTransport::udp;
    // Cleared so that registration relies on the user name and registrar set here, not on an
    // override left from before.
    config.auth_username.reset();
    config.realm.reset();
    config.outbound_proxy.reset();
    config.did_header.reset();
    config.register_expires = 180;
    config.keepalive = true;
    config.codecs = {sip::Codec::g722, sip::Codec::pcmu, sip::Codec::pcma};
    config.dtmf_mode = sip::DtmfMode::rfc4733;
    config.transfer_mode = sip::TransferMode::refer;
    config.did_source = sip::DidSource::to;
    // Keeping the id lets the next run ask for the connection directly and search by name only if
    // it is gone.
    config.telnyx = sip::TelnyxSipResources{*connection, name};
    auto valid = sip::validate(sip::SipAccountKind::telnyx, kAccountLabel, std::move(config));
    if (!valid) co_return fail(std::move(valid).error());
    // Saved ahead of the numbers, so a failure in the loop below doesn't lose the connection id.
    auto saved = db.with([&](db::Conn& c) { return sip::store::update(c, account.id, kAccountLabel, true, *valid); });
    if (!saved) co_return fail(std::move(saved).error());

    // 11. Every stored Telnyx number on this line.
    auto numbers = steps::list_by_provider(db, NumberProvider::telnyx);
    if (!numbers) co_return fail(std::move(numbers).error());
    for (const auto& listed_number : *numbers) {
        if (listed_number.sip_account_id != saved->id) {
            auto routed = steps::route_over_sip(db, listed_number.id, saved->id);
            if (!routed) co_return fail(std::move(routed).error());
        }
        // Read again after the routing, because the listed copy may still show the old line.
        auto number = steps::get(db, listed_number.id);
        if (!number) co_return fail(std::move(number).error());
        const std::string masked = util::mask_phone(number->e164);
        auto pointing = point_number(db, api, std::move(*number), *connection);
        auto pointed = co_await std::move(pointing);
        if (!pointed) {
            logger().warn("telnyx: numărul {} nu a fost legat de conexiune: {}", masked, pointed.error().text());
            // A number that can't be pointed is marked and the loop goes on, so the account is
            // still returned as provisioned. Only a failure to route, read or mark a number in the
            // database ends the run here.
            auto marked = steps::mark_error(db, listed_number.id);
            if (!marked) co_return fail(std::move(marked).error());
        }
    }
    co_return std::move(*saved);
}

// ---- the numbers --------------------------------------------------------------------------------

Task<void> point_number(db::Db& db, const TelnyxApi& api, PhoneNumber number, std::string connection) {
    auto raw = co_await api.get_number(number.sid);
    if (!raw) co_return fail(std::move(raw).error());
    // An absent connection also differs from the wanted id, so a free number is attached too. A
    // number already on our connection skips the block, which keeps our own id from being recorded
    // as its previous one.
    if (raw->connection_id != connection) {
        // What the number used before the application first took it is kept for its release.
        auto remembered = steps::remember_prev_connection(db, steps::telnyx_prev_key(number.sid), raw->connection_id);
        // Stopping here matters: once the number is attached, Telnyx reports only our connection
        // and the earlier one could no longer be learned.
        if (!remembered) co_return fail(std::move(remembered).error());
        auto attached = co_await api.set_number_connection(number.sid, connection);
        if (!attached) co_return fail(std::move(attached).error());
    }
    if (number.e164.starts_with("+1")) {
        // Tried only for numbers in "+1". A refusal is logged and the remaining steps still run.
        auto hd = co_await api.set_hd_voice(number.sid, true);
        if (!hd)
            logger().info("telnyx: HD voice nu a putut fi pornit pe {}: {}", util::mask_phone(number.e164),
                          hd.error().text());
    }
    auto syncing = sync_failover(db, api, number);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return fail(std::move(synced).error());
    // Reached only after attachment and forwarding have both succeeded, so an error status is
    // replaced only when the number is in order again.
    if (number.status != right_status(number)) {
        auto set = steps::set_status(db, number.id, right_status(number));
        if (!set) co_return fail(std::move(set).error());
    }
    co_return Result<void>{};
}

Task<void> sync_failover(db::Db& db, const TelnyxApi& api, PhoneNumber number) {
    if (number.fallback_number && !number.fallback_number->empty()) {
        auto set = co_await api.set_failover(number.sid, *number.fallback_number);
        if (!set) co_return fail(std::move(set).error());
        // Recorded after Telnyx has accepted, and this record is what later permits switching the
        // forwarding off.
        co_return steps::set_failover(db, number.sid, true);
    }
    // Forwarding the owner set in the Telnyx portal is left alone: only ours is switched off.
    auto ours = steps::read_bool(db, steps::telnyx_failover_key(number.sid));
    // The three tests stand for a failed read, no record and a record of false. In each case the
    // forwarding isn't known to be ours, so Telnyx isn't asked to change it.
    if (!ours || !*ours || !**ours) co_return Result<void>{};
    auto off = co_await api.set_failover(number.sid, std::nullopt);
    if (!off) co_return fail(std::move(off).error());
    // The record is cleared only once Telnyx has switched the forwarding off; after a failure it
    // stays, and the next sync tries again.
    co_return steps::set_failover(db, number.sid, false);
}

Task<void> release_number(db::Db& db, const TelnyxApi& api, PhoneNumber number, std::optional<std::string> connection) {
    std::optional<std::string> previous;
    // The layers are a failed read, no record, and a record that the number had no connection.
    // Each leaves `previous` empty, which detaches the number instead of moving it back.
    if (auto prev = steps::read_prev_connection(db, steps::telnyx_prev_key(number.sid)); prev && *prev && **prev) {
        const std::string& text = ***prev;
        // A remembered id equal to our own connection is ignored: going back to it would leave the
        // released number attached here.
        if (!text.empty() && (!connection || text != *connection)) previous = text;
    }
    bool gone = false;
    auto moved = co_await api.set_number_connection(number.sid, previous);
    if (!moved) {
        // "Not found" means that the account no longer has the number. Nothing is left to undo at
        // Telnyx, so only the local records are cleared.
        if (moved.error().code != ErrorCode::not_found) co_return fail(std::move(moved).error());
        gone = true;
    }
    if (!gone) {
        auto ours = steps::read_bool(db, steps::telnyx_failover_key(number.sid));
        if (ours && *ours && **ours) {
            auto off = co_await api.set_failover(number.sid, std::nullopt);
            // The number may also disappear between the two requests, and that counts as switched
            // off.
            if (!off && off.error().code != ErrorCode::not_found) co_return fail(std::move(off).error());
        }
    }
    // Comes last, so a release that failed above still has its records and can be repeated with
    // the same previous connection.
    co_return steps::forget_telnyx_number(db, number.sid);
}

}  // namespace vortell::telephony::telnyx
