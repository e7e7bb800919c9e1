// The availability evaluation as tables of snapshots: the path checks of SIP and media-stream
// numbers, the agent (its own or one reached through forwarding rules), the readiness rules and
// the overall level with its sentence, in the four UI languages where the words change.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "server/availability.h"

namespace vortell::server::availability {
namespace {

namespace ts = telephony::sip;
using AA = AvailabilityAction;
using L = AvailabilityLevel;
using R = NumberReadiness;
using models::NumberProvider;
using models::NumberRoute;
using models::NumberStatus;
using models::PhoneNumber;

// Minute 600 of day 0 in the schedule cases below, so moving this instant changes which of their
// intervals are open. An interval {0, 540, 720} contains it and {0, 0, 60} does not.
constexpr std::int64_t kMonday10Utc = 1765792800000;  // 2025-12-15 10:00 UTC, a Monday

// Builds a number that is ready under base(): the default agent "a1" exists there and the status
// comes out active. Passing std::nullopt for the agent gives an unassigned number instead. Cases
// that need a failure change one field afterwards.
PhoneNumber stream_number(std::string id, std::string e164, std::optional<std::string> agent = "a1") {
    PhoneNumber n;
    n.id = std::move(id);
    n.e164 = std::move(e164);
    n.provider = NumberProvider::twilio;
    n.route = NumberRoute::stream;
    n.agent_id = std::move(agent);
    // Reads n.agent_id and not the parameter: a moved-from std::optional still says it holds a
    // value, so testing `agent` here would not tell whether an id was really given.
    n.status = n.agent_id ? NumberStatus::active : NumberStatus::unassigned;
    return n;
}

// Starts from stream_number, so the agent "a1" and the active status carry over, then switches
// provider and route. The account id is only a key: the case must also put an entry under it in
// in.accounts, or the number counts as linked to a connection that no longer exists.
PhoneNumber sip_number(std::string id, std::string account, NumberProvider provider = NumberProvider::sip) {
    PhoneNumber n = stream_number(std::move(id), "+40311111111");
    n.provider = provider;
    n.route = NumberRoute::sip;
    n.sip_account_id = std::move(account);
    return n;
}

// Registration state as the evaluation reads it from an account. The error text must come out
// unchanged at the end of the reason, as "403 Forbidden" does below; `others` feeds the count of
// other devices.
ts::SipRegStatus reg(ts::SipRegState state, std::optional<std::string> error = std::nullopt, std::uint32_t others = 0) {
    ts::SipRegStatus s;
    s.state = state;
    if (error) s.error = i18n::Phrase::verbatim(std::move(*error));
    s.other_devices = others;
    return s;
}

// The label is fixed so the rows can show where it is used: a generic account gives the path label
// "SIP · Office PBX", while Twilio and Telnyx accounts give "SIP · Twilio" and "SIP · Telnyx"
// despite it. A status of std::nullopt means no registration state exists, and the outcome then
// depends on `failure`. The enabled and complete flags keep their defaults, which let a registered
// account be ready.
AccountBrief account(ts::SipAccountKind kind, std::optional<ts::SipRegStatus> status, std::string server = "sip.example.org") {
    AccountBrief a;
    a.kind = kind;
    a.label = "Office PBX";
    a.server = std::move(server);
    a.status = std::move(status);
    return a;
}

// A manual public URL, the local server running, one agent "Ana", calls taken, Monday 10:00 UTC.
Inputs base() {
    // No numbers and no accounts are set: evaluate() is handed its number separately, while
    // compute() reads in.numbers, so those tests fill it themselves. The result is returned by
    // value, so a case can change it without affecting the next one.
    Inputs in;
    in.stream.server.running = true;
    in.stream.source = telephony::PublicUrlSource::manual;
    in.agents["a1"] = {"Ana", false};
    // A second agent that no number uses by default; forwarding rules and the mixed pause case
    // need someone other than "Ana" to point at.
    in.agents["a2"] = {"Bogdan", false};
    in.now_ms = kMonday10Utc;
    in.tz = timezone::resolve("UTC", std::nullopt);
    in.takes_calls = true;
    return in;
}

// The expected sentences are English, and the UI language is a setting of the whole process.
// TearDown puts Romanian back, so a test that runs later does not inherit English; tests outside
// this fixture set their language with a scoped object.
class English : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_app_lang(i18n::UiLanguage::en); }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }
};

// Each row starts from a number that would be ready and breaks or replaces one part of its path.
// The expected values pin down the order of the checks too: where two conditions hold at once, the
// reason shows which one is looked at first.
TEST_F(English, OneNumberLineForEachPathCase) {
    struct Case {
        const char* name;
        // Takes both objects by reference because the path depends on both: the server, tunnel and
        // accounts live in Inputs, while the status, route and account link live in the number. A
        // SIP row may replace the whole number.
        std::function<void(Inputs&, PhoneNumber&)> setup;
        std::string path_label;
        R state;
        std::string reason;
        std::optional<AA> action;
    } cases[] = {
        {"manual address", [](Inputs&, PhoneNumber&) {}, "Public URL · Media Streams", R::ready,
         "Calls arrive through the manually set public URL.", std::nullopt},
        {"server down",
         [](Inputs& in, PhoneNumber&) {
             // The manual address is still set, so this shows that a known address is not enough:
             // the local server must run too. The error is appended after the colon as it stands,
             // with its own full stop; without one, the next row expects "unknown reason."
             in.stream.server.running = false;
             in.stream.server.error = "port 8788 is taken.";
         },
         "Public URL · Media Streams", R::down, "The app's local server isn't running: port 8788 is taken.",
         AA::open_numbers},
        {"server down, no reason", [](Inputs& in, PhoneNumber&) { in.stream.server.running = false; },
         "Public URL · Media Streams", R::down, "The app's local server isn't running: unknown reason.",
         AA::open_numbers},
        {"stream number in error", [](Inputs&, PhoneNumber& n) { n.status = NumberStatus::error; },
         "Public URL · Media Streams", R::down, "Twilio didn't receive the app's address for this number.", AA::retry},
        {"no address, tunnel stopped",
         [](Inputs& in, PhoneNumber&) { in.stream.source = telephony::PublicUrlSource::none; },
         "Tunnel · Media Streams", R::down, "The public tunnel is off: start it in Numbers & SIP.", AA::open_numbers},
        {"tunnel downloading",
         [](Inputs& in, PhoneNumber&) {
             // With no address source, the tunnel's state decides: untouched, as in the row above,
             // it means down with a step for the user, while downloading means connecting with no
             // action.
             in.stream.source = telephony::PublicUrlSource::none;
             in.stream.tunnel.state = tunnel::TunnelState::downloading;
         },
         "Tunnel · Media Streams", R::connecting, "Downloading the public tunnel (cloudflared)…", std::nullopt},
        {"tunnel running without an address",
         [](Inputs& in, PhoneNumber&) {
             // A running tunnel whose url is not yet known counts as connecting, since there is no
             // address to receive calls on. The next row adds only the url and becomes ready.
             in.stream.source = telephony::PublicUrlSource::tunnel;
             in.stream.tunnel.state = tunnel::TunnelState::running;
         },
         "Tunnel · Media Streams", R::connecting, "The public tunnel is starting…", std::nullopt},
        {"tunnel running",
         [](Inputs& in, PhoneNumber&) {
             in.stream.source = telephony::PublicUrlSource::tunnel;
             in.stream.tunnel.state = tunnel::TunnelState::running;
             in.stream.tunnel.url = "https://a-b.trycloudflare.com";
         },
         "Tunnel · Media Streams", R::ready, "The public tunnel is running.", std::nullopt},
        {"tunnel failed",
         [](Inputs& in, PhoneNumber&) {
             // Retry is the expected action here, while a tunnel that was never started sends the
             // user to the numbers page instead.
             in.stream.source = telephony::PublicUrlSource::tunnel;
             in.stream.tunnel.state = tunnel::TunnelState::error;
             in.stream.tunnel.error = "no network.";
         },
         "Tunnel · Media Streams", R::down, "The public tunnel stopped: no network.", AA::retry},
        {"SIP number without account",
         [](Inputs&, PhoneNumber& n) {
             // The link is removed after the helper sets it, so "x" is never looked up. This
             // differs from the row below, where the link is present but in.accounts has no entry
             // for it, and the reason changes accordingly.
             n = sip_number("n1", "x");
             n.sip_account_id.reset();
         },
         "SIP", R::down, "The number isn't linked to any SIP connection.", AA::open_numbers},
        {"SIP account gone", [](Inputs&, PhoneNumber& n) { n = sip_number("n1", "gone"); }, "SIP", R::down,
         "The number's SIP connection no longer exists.", AA::open_numbers},
        {"SIP account off",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1");
             in.accounts["s1"] = account(ts::SipAccountKind::generic, std::nullopt);
             // The account also has no status, which alone would give "The SIP connection isn't
             // running." as in the last row. The expected reason shows that the switch is checked
             // before the running state.
             in.accounts["s1"].enabled = false;
         },
         "SIP · Office PBX", R::down, "SIP connection “Office PBX” is turned off.", AA::open_numbers},
        {"SIP account without server",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1");
             // The empty server is likewise reported ahead of the absent status, because retrying
             // could not help a connection that has nowhere to register.
             in.accounts["s1"] = account(ts::SipAccountKind::generic, std::nullopt, "");
         },
         "SIP · Office PBX", R::down, "SIP connection “Office PBX” has no server.", AA::open_numbers},
        {"Twilio SIP incomplete",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1", NumberProvider::twilio);
             // Registered and still down: an incomplete Twilio connection is reported before the
             // registration is considered, so a good registration cannot hide it.
             in.accounts["s1"] = account(ts::SipAccountKind::twilio, reg(ts::SipRegState::registered));
             in.accounts["s1"].complete = false;
         },
         "SIP · Twilio", R::down,
         "The Twilio SIP connection isn't complete: run “Connect over SIP” again in Numbers & SIP.", AA::open_numbers},
        {"Telnyx number in error",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1", NumberProvider::telnyx);
             // The error status belongs to the number, not the account, which is registered. On
             // this route it leads to open_numbers, while the same status on a stream number leads
             // to retry.
             n.status = NumberStatus::error;
             in.accounts["s1"] = account(ts::SipAccountKind::telnyx, reg(ts::SipRegState::registered));
         },
         "SIP · Telnyx", R::down, "The number couldn't be linked to the app's connection in Telnyx.", AA::open_numbers},
        {"Telnyx registered",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1", NumberProvider::telnyx);
             // For Telnyx the sentence names the provider and puts the server in brackets; for a
             // generic account, in the next row, the server stands alone.
             in.accounts["s1"] = account(ts::SipAccountKind::telnyx, reg(ts::SipRegState::registered), "sip.telnyx.com");
         },
         "SIP · Telnyx", R::ready, "Connected: registered with Telnyx (sip.telnyx.com).", std::nullopt},
        {"generic registered",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1");
             in.accounts["s1"] = account(ts::SipAccountKind::generic, reg(ts::SipRegState::registered));
         },
         "SIP · Office PBX", R::ready, "Connected: registered with sip.example.org.", std::nullopt},
        {"registration failed",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1");
             // The state is error and a status exists, so the reason carries the registrar's text.
             // No full stop follows it, because none is added to the given error.
             in.accounts["s1"] = account(ts::SipAccountKind::generic, reg(ts::SipRegState::error, "403 Forbidden"));
         },
         "SIP · Office PBX", R::down, "SIP registration failed: 403 Forbidden", AA::retry},
        {"registering",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1");
             in.accounts["s1"] = account(ts::SipAccountKind::generic, reg(ts::SipRegState::registering));
         },
         "SIP · Office PBX", R::connecting, "Registering with sip.example.org…", std::nullopt},
        {"start failure being retried",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1");
             in.accounts["s1"] = account(ts::SipAccountKind::generic, std::nullopt);
             // Without a status, a recorded failure that is being retried reads as connecting, and
             // no action is offered because the attempt is already under way. With no failure
             // recorded, the row below expects down and retry.
             in.accounts["s1"].failure = ts::StartFailure{.retrying = true};
         },
         "SIP · Office PBX", R::connecting, "Retrying to start the connection…", std::nullopt},
        {"no user agent, nothing recorded",
         [](Inputs& in, PhoneNumber& n) {
             n = sip_number("n1", "s1");
             in.accounts["s1"] = account(ts::SipAccountKind::generic, std::nullopt);
         },
         "SIP · Office PBX", R::down, "The SIP connection isn't running.", AA::retry},
    };
    for (const auto& c : cases) {
        // Fresh inputs and a fresh number for each row, so that a stopped server or a disabled
        // account from one row cannot leak into the next.
        Inputs in = base();
        PhoneNumber n = stream_number("n1", "+40211111111");
        // Must run after both objects are built and before evaluate(), since some rows assign a
        // whole new number over `n`.
        c.setup(in, n);
        const auto got = evaluate(n, in);
        EXPECT_EQ(got.path_label, c.path_label) << c.name;
        EXPECT_EQ(got.state, c.state) << c.name;
        EXPECT_EQ(got.reason, c.reason) << c.name;
        EXPECT_EQ(got.action, c.action) << c.name;
    }
}

// The rows fix the order of precedence: a missing or deleted agent gives no_agent, then pauses,
// the calls switch and the schedule give paused, and the path's own reason appears only when none
// of these applies. Reordering the checks would change which sentence the user sees.
TEST_F(English, TheAgentRulesComeBeforeThePath) {
    struct Case {
        const char* name;
        std::function<void(Inputs&, PhoneNumber&)> setup;
        R state;
        std::string reason;
        std::optional<std::string> agent_name;
    } cases[] = {
        {"no agent", [](Inputs&, PhoneNumber& n) { n.agent_id.reset(); }, R::no_agent,
         "No agent: calls aren't being answered.", std::nullopt},
        {"deleted agent wins over forwarding rules",
         [](Inputs&, PhoneNumber& n) {
             // The number's own agent id is set but unknown, and a rule names "a2", who exists.
             // The rule is not used: an id that points at nobody is a fault to report, not a
             // reason to look further.
             n.agent_id = "gone";
             n.forward_rules.rules = {{"+40722000000", "a2"}};
         },
         R::no_agent, "The number's agent was deleted: choose another one.", std::nullopt},
        {"second rule names the existing agent",
         [](Inputs&, PhoneNumber& n) {
             n.agent_id.reset();
             // Rules are read in order. "gone" is not among the agents and is skipped, then "a2"
             // matches, so the name is "Bogdan" although the number has no agent of its own.
             n.forward_rules.rules = {{"+40722000000", "gone"}, {"+40722000001", "a2"}};
         },
         R::ready, "Calls arrive through the manually set public URL.", "Bogdan"},
        {"a paused rule agent is passed over like routing does",
         [](Inputs& in, PhoneNumber& n) {
             // The only rule leads to "a1", who is paused, so the search goes on to the agent for
             // unknown callers, "a2", and the number is ready.
             in.agents["a1"].paused = true;
             n.agent_id.reset();
             n.forward_rules.rules = {{"+40722000000", "a1"}};
             n.forward_rules.unknown_agent_id = "a2";
         },
         R::ready, "Calls arrive through the manually set public URL.", "Bogdan"},
        {"only paused rule agents",
         [](Inputs& in, PhoneNumber& n) {
             in.agents["a1"].paused = true;
             n.agent_id.reset();
             // The empty agent id is skipped, and the second rule reaches a paused agent. With
             // nobody active left, that agent is reported as paused, rather than the number as
             // having no agent.
             n.forward_rules.rules = {{"+40722000000", ""}, {"+40722000001", "a1"}};
         },
         R::paused, "Agent “Ana” is paused.", "Ana"},
        {"paused agent wins over a down path",
         [](Inputs& in, PhoneNumber& n) {
             in.agents["a1"].paused = true;
             // The stopped server alone would give down. The pause wins, and the fallback number
             // is added to the sentence so the user knows where calls go meanwhile.
             in.stream.server.running = false;
             n.fallback_number = "+40722999999";
         },
         R::paused, "Agent “Ana” is paused. Calls go to +40722999999.", "Ana"},
        {"calls off", [](Inputs& in, PhoneNumber&) { in.takes_calls = false; }, R::paused,
         "“Take calls” is off on this computer.", "Ana"},
        {"outside a named schedule with a fallback",
         [](Inputs&, PhoneNumber& n) {
             // The interval covers minutes 0 to 60 of Monday and the clock stands at minute 600,
             // so the number is outside. The spaces around the name must be trimmed before it is
             // quoted; a name of blanks alone, in the next row, drops the brackets altogether.
             n.schedule = {false, "  Office hours ", {{0, 0, 60}}};
             n.fallback_number = "+40722999999";
         },
         R::paused, "Outside the schedule (“Office hours”). Calls go to +40722999999.", "Ana"},
        {"outside a blank-named schedule", [](Inputs&, PhoneNumber& n) { n.schedule = {false, " ", {{0, 0, 60}}}; },
         R::paused, "Outside the schedule.", "Ana"},
        {"inside the schedule", [](Inputs&, PhoneNumber& n) { n.schedule = {false, "Day", {{0, 540, 720}}}; },
         R::ready, "Calls arrive through the manually set public URL.", "Ana"},
    };
    for (const auto& c : cases) {
        Inputs in = base();
        PhoneNumber n = stream_number("n1", "+40211111111");
        c.setup(in, n);
        const auto got = evaluate(n, in);
        EXPECT_EQ(got.state, c.state) << c.name;
        EXPECT_EQ(got.reason, c.reason) << c.name;
        EXPECT_EQ(got.agent_name, c.agent_name) << c.name;
        // agent_id repeats the number's own field, even when agent_name came from a rule: for
        // "Bogdan" above, the id stays empty.
        EXPECT_EQ(got.agent_id, n.agent_id) << c.name;
    }
}

// Here compute() evaluates the whole list and sums it up. Numbers without an agent and numbers
// paused on purpose stay out of the totals: two ready and one paused still read "All 2 numbers",
// with the paused one mentioned apart.
TEST_F(English, TheOverallLevelCountsTheNumbers) {
    const auto ready = [](std::string id) { return stream_number(std::move(id), "+4021000000" + id.substr(1)); };
    const auto down = [&](std::string id) {
        auto n = ready(std::move(id));
        // An error status on a stream number is enough for down, with the Twilio sentence and the
        // retry action, both of which the overall result takes over in the partial rows.
        n.status = NumberStatus::error;
        return n;
    };
    const auto paused = [&](std::string id) {
        auto n = ready(std::move(id));
        // A schedule with no intervals leaves the current time outside it, so the number is paused
        // whatever its path.
        n.schedule = {false, "", {}};
        return n;
    };
    struct Case {
        const char* name;
        std::function<void(Inputs&)> setup;
        L level;
        std::string reason;
        std::optional<AA> action;
        // The default lets most rows leave it out. It is expected true only where every number
        // with an agent is off by choice; a real failure gives the same offline level with false.
        bool intentional = false;
    } cases[] = {
        {"no numbers", [](Inputs&) {}, L::unconfigured,
         "You don't have any numbers in the app: import one in Numbers & SIP.", AA::open_numbers},
        {"no agents",
         [&](Inputs& in) { in.numbers = {stream_number("n1", "+40211", std::nullopt)}; }, L::unconfigured,
         "No number has an agent: choose an agent for the number in Numbers & SIP.", AA::open_numbers},
        {"one ready, one down", [&](Inputs& in) { in.numbers = {ready("n1"), down("n2")}; }, L::partial,
         "One of 2 numbers can't receive calls: Twilio didn't receive the app's address for this number.", AA::retry},
        {"three down, one ready", [&](Inputs& in) { in.numbers = {down("n1"), down("n2"), ready("n3"), down("n4")}; },
         L::partial, "3 of 4 numbers can't receive calls: Twilio didn't receive the app's address for this number.",
         AA::retry},
        {"connecting",
         [&](Inputs& in) {
             in.stream.source = telephony::PublicUrlSource::none;
             // "ready" names only how the number was built: with a tunnel that is still starting,
             // it evaluates to connecting. That becomes the overall level, with the number's own
             // reason.
             in.stream.tunnel.state = tunnel::TunnelState::starting;
             in.numbers = {ready("n1")};
         },
         L::connecting, "The public tunnel is starting…", std::nullopt},
        {"all down",
         [&](Inputs& in) {
             // Both numbers fail for the same cause, so the summary puts "No number can receive
             // calls." before that shared reason and takes its action.
             in.stream.source = telephony::PublicUrlSource::none;
             in.numbers = {ready("n1"), ready("n2")};
         },
         L::offline, "No number can receive calls. The public tunnel is off: start it in Numbers & SIP.",
         AA::open_numbers},
        {"calls off",
         [&](Inputs& in) {
             in.takes_calls = false;
             in.numbers = {ready("n1"), ready("n2")};
         },
         L::offline, "Off · this computer isn't taking calls.", std::nullopt, true},
        {"paused for different reasons",
         [&](Inputs& in) {
             in.agents["a2"].paused = true;
             auto other = ready("n2");
             other.agent_id = "a2";
             // One number is outside its schedule and the other has a paused agent. With two
             // different causes no single reason fits, so a general sentence naming both is
             // expected, still marked intentional.
             in.numbers = {paused("n1"), other};
         },
         L::offline, "Numbers with an agent are off: agent paused or outside the schedule.", AA::open_numbers, true},
        {"one ready", [&](Inputs& in) { in.numbers = {ready("n1"), stream_number("n9", "+40219", std::nullopt)}; },
         L::online, "Number +40210000001 is receiving calls.", std::nullopt},
        {"two ready, one paused", [&](Inputs& in) { in.numbers = {ready("n1"), ready("n2"), paused("n3")}; },
         L::online, "All 2 numbers with an agent are receiving calls. Turned off on purpose: one number.",
         std::nullopt},
        {"numbers unreadable",
         [&](Inputs& in) { in.read_error = "database is locked"; }, L::offline,
         "The numbers couldn't be read from the database: database is locked", AA::retry},
    };
    for (const auto& c : cases) {
        Inputs in = base();
        c.setup(in);
        const auto got = compute(in);
        EXPECT_EQ(got.level, c.level) << c.name;
        EXPECT_EQ(got.reason, c.reason) << c.name;
        EXPECT_EQ(got.action, c.action) << c.name;
        EXPECT_EQ(got.intentional, c.intentional) << c.name;
        // Numbers without an agent also get a line, even though the level ignores them: the "one
        // ready" row expects two lines.
        EXPECT_EQ(got.numbers.size(), in.read_error ? 0u : in.numbers.size()) << c.name;
    }
}

// No numbers are set, so the count depends on the accounts alone.
TEST_F(English, OtherDevicesCountOnlyRegisteredAccountsWhileCallsAreTaken) {
    Inputs in = base();
    in.accounts["s1"] = account(ts::SipAccountKind::generic, reg(ts::SipRegState::registered, std::nullopt, 2));
    // Five devices on an account whose registration failed must not count: the expected sum is 2,
    // not 7.
    in.accounts["s2"] = account(ts::SipAccountKind::generic, reg(ts::SipRegState::error, "x", 5));
    EXPECT_EQ(compute(in).other_devices, 2u);
    // Turning calls off brings the count to 0 although the first account is still registered.
    in.takes_calls = false;
    EXPECT_EQ(compute(in).other_devices, 0u);
}

// Romanian needs "de" from 20 on, except where the last two digits are 1 to 19: 19 and 101 go
// without it, 20 and 100 take it. One has its own wording in each language.
TEST(Numere, CountsInEveryLanguage) {
    struct Case {
        i18n::UiLanguage lang;
        std::uint32_t n;
        std::string text;
    } cases[] = {
        {i18n::UiLanguage::ro, 1, "un număr"},      {i18n::UiLanguage::ro, 19, "19 numere"},
        {i18n::UiLanguage::ro, 20, "20 de numere"}, {i18n::UiLanguage::ro, 101, "101 numere"},
        {i18n::UiLanguage::ro, 100, "100 de numere"}, {i18n::UiLanguage::en, 1, "one number"},
        {i18n::UiLanguage::en, 3, "3 numbers"},     {i18n::UiLanguage::it, 1, "un numero"},
        {i18n::UiLanguage::it, 2, "2 numeri"},      {i18n::UiLanguage::es, 1, "un número"},
        {i18n::UiLanguage::es, 20, "20 números"},
    };
    for (const auto& c : cases) {
        // The language lasts for one pass of the loop and is restored at its end, so the rows may
        // come in any order.
        i18n::ScopedLanguage lang(c.lang);
        EXPECT_EQ(numere(c.n), c.text) << c.n;
    }
}

// The inputs stay the same and only the language changes between passes, so the reason has to be
// put into words during compute().
TEST(AvailabilityTexts, ReasonsFollowTheUiLanguage) {
    Inputs in = base();
    in.takes_calls = false;
    in.numbers = {stream_number("n1", "+40211")};
    const std::pair<i18n::UiLanguage, std::string> expected[] = {
        {i18n::UiLanguage::ro, "„Preia apeluri” este oprit pe acest calculator."},
        {i18n::UiLanguage::en, "“Take calls” is off on this computer."},
        {i18n::UiLanguage::it, "«Ricevi chiamate» è spento su questo computer."},
        {i18n::UiLanguage::es, "«Recibir llamadas» está desactivado en este ordenador."},
    };
    for (const auto& [lang, reason] : expected) {
        i18n::ScopedLanguage scoped(lang);
        // compute() must be called while the scoped language is alive. at(0) throws if no number
        // line came back, instead of reading past the end.
        EXPECT_EQ(compute(in).numbers.at(0).reason, reason);
    }
}

TEST(AvailabilityJson, EveryKeyInOrderAndSameIgnoresTheTime) {
    Inputs in = base();
    in.numbers = {stream_number("n1", "+40211")};
    // Set before compute(), because the sentences inside the JSON are fixed when the result is
    // built, not when it is written out.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const auto a = compute(in);
    // Compared as exact text, so renaming, adding or moving a key fails here. Absent actions must
    // be written as null and the empty label as "", not left out.
    EXPECT_EQ(json::to_text(a),
              R"({"level":"online","reason":"Number +40211 is receiving calls.","action":null,"intentional":false,)"
              R"("active_calls":0,"numbers":[{"number_id":"n1","e164":"+40211","label":"","agent_id":"a1",)"
              R"("agent_name":"Ana","path":"stream","path_label":"Public URL · Media Streams","state":"ready",)"
              R"("reason":"Calls arrive through the manually set public URL.","action":null}],)"
              R"("checked_at":1765792800000,"takes_calls":true,"other_devices":0})");
    // Twenty seconds later only checked_at differs, so the two results must count as the same; the
    // monitor's rule of publishing only on change rests on this comparison.
    in.now_ms += 20000;
    const auto later = compute(in);
    EXPECT_TRUE(later.same_as(a));
    // One active call is enough to make the result differ, although the level and the sentences
    // stay as they were.
    in.active_calls = 1;
    EXPECT_FALSE(compute(in).same_as(a));
}

}  // namespace
}  // namespace vortell::server::availability
