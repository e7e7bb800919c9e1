// Call variables: the time-of-day reader, the greeting and part of the day by the thresholds in
// the four languages, the long date, the local-time line across a change of daylight saving time
// and around midnight in zones east and west of UTC, and the clock stored with the call.
#include "engine/prompt/prompt_vars.h"

#include <date/date.h>
#include <gtest/gtest.h>

namespace vortell::engine::prompt_vars {
namespace {

using models::AgentLanguage;

// [ms since the Unix epoch] of a UTC date and time.
std::int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
    using namespace std::chrono;
    // sys_days counts whole days from the Unix epoch, so adding hours and minutes gives an instant
    // in UTC with no time zone involved. Dates before 1970 come out negative: utc(1969, 12, 31,
    // 23, 0) is one hour before the epoch, -3600000 ms.
    const auto day = date::sys_days{date::year{y} / date::month{mo} / date::day{d}};
    return duration_cast<milliseconds>((day + hours{h} + minutes{mi}).time_since_epoch()).count();
}

// The zone defaults to UTC so that the hour given to utc() is also the local hour the call sees;
// tests of zones pass their own name. The thresholds are not touched here, so a test that sets
// none reads the ones a new CallVars starts with.
CallVars vars_at(std::int64_t at_ms, AgentLanguage lang = AgentLanguage::ro_ro, std::string_view zone = "UTC") {
    CallVars v;
    v.lang = lang;
    v.set_now(at_ms, timezone::resolve(zone, std::nullopt));
    return v;
}

TEST(ParseHm, ReadsHoursAndMinutes) {
    struct Case {
        const char* text;
        // Empty when the text must be refused; otherwise the minutes since midnight, as in 9 * 60
        // + 5 = 545.
        std::optional<std::uint32_t> minutes;
    };
    // 24:00 is accepted as the end of the day, 1440, but nothing past it is: 24:30 and 25:00 are
    // refused. Blanks around either number and a leading plus are allowed. 4294967296 is 2 to the
    // power 32, which an hour wrapped to 32 bits would turn into 0, so that row catches a reader
    // that does not check for overflow.
    const Case cases[] = {
        {"9:05", 545}, {"09:05", 545}, {"24:00", 1440}, {"0:00", 0}, {" 10 : 30 ", 630}, {"+7:05", 425},
        {"24:30", std::nullopt}, {"18", std::nullopt}, {"18:60", std::nullopt}, {":30", std::nullopt},
        {"7", std::nullopt}, {"7h", std::nullopt}, {"", std::nullopt}, {"-1:00", std::nullopt},
        {"10:5a", std::nullopt}, {"25:00", std::nullopt}, {"4294967296:00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hm(c.text), c.minutes) << c.text;
}

TEST(CallVars, ThresholdsThatDoNotReadTakeTheDefaults) {
    CallVars v;
    // Both texts lack the minutes part, so each threshold takes its own default: 600 is 10:00 and
    // 1080 is 18:00.
    v.set_thresholds("7", "7h");
    EXPECT_EQ(v.morning_until, 600u);
    EXPECT_EQ(v.day_until, 1080u);
    // Both ends of the range are valid values, and a day threshold earlier than the morning one is
    // stored as given, neither reordered nor replaced.
    v.set_thresholds("24:00", "0:00");
    EXPECT_EQ(v.morning_until, 1440u);
    EXPECT_EQ(v.day_until, 0u);
}

TEST(CallVars, GreetingAndPartOfTheDayFollowTheThresholds) {
    struct Case {
        AgentLanguage lang;
        int h, m;
        std::uint32_t morning_until, day_until;
        const char* greeting;
        const char* moment;
    };
    const auto ro = AgentLanguage::ro_ro, en = AgentLanguage::en_us, it = AgentLanguage::it_it,
               es = AgentLanguage::es_es, au = AgentLanguage::auto_;
    // The rows sit at the boundaries: 4:59 is night and 5:00 morning, 21:59 evening and 22:00
    // night, though the Romanian greeting stays the evening one through the night. The Spanish
    // rows keep hours of their own: with a morning threshold of 10:00, 13:59 is still "mañana",
    // and 19:00 is still "tarde" past a day threshold of 18:00. auto_ gives the Romanian words.
    const Case cases[] = {
        {ro, 4, 59, 600, 1080, "Bună seara", "noapte"},
        {ro, 5, 0, 600, 1080, "Bună dimineața", "dimineață"},
        {ro, 9, 59, 600, 1080, "Bună dimineața", "dimineață"},
        {ro, 10, 0, 600, 1080, "Bună ziua", "zi"},
        {ro, 18, 0, 600, 1080, "Bună seara", "seară"},
        {ro, 21, 59, 600, 1080, "Bună seara", "seară"},
        {ro, 22, 0, 600, 1080, "Bună seara", "noapte"},
        {au, 10, 0, 600, 1080, "Bună ziua", "zi"},
        {en, 13, 0, 600, 1080, "Good afternoon", "day"},
        {en, 7, 0, 600, 1080, "Good morning", "morning"},
        {it, 13, 0, 600, 1080, "Buongiorno", "giorno"},
        {it, 20, 0, 600, 1080, "Buonasera", "sera"},
        {es, 11, 0, 600, 1080, "Buenos días", "mañana"},
        {es, 13, 59, 600, 1080, "Buenos días", "mañana"},
        {es, 15, 0, 600, 1080, "Buenas tardes", "tarde"},
        {es, 19, 0, 600, 1080, "Buenas tardes", "tarde"},
        {es, 21, 30, 600, 1080, "Buenas noches", "noche"},
        {es, 4, 0, 600, 1080, "Buenas noches", "noche"},
        // A morning threshold at or before 05:00 leaves no morning; the day starts at 05:00.
        {ro, 6, 0, 300, 1080, "Bună ziua", "zi"},
        // A day threshold at or before the start of the day span leaves no day.
        {ro, 12, 0, 600, 0, "Bună seara", "seară"},
        {ro, 12, 0, 1440, 1440, "Bună dimineața", "dimineață"},
    };
    for (const auto& c : cases) {
        auto v = vars_at(utc(2026, 11, 21, c.h, c.m), c.lang);
        // The thresholds can be set after set_now because greeting() and moment() weigh them when
        // called. At 12:00, minute 720, the pair 600 and 0 gives evening, as the morning is over
        // and the day has no span; the pair 1440 and 1440 still gives morning.
        v.morning_until = c.morning_until;
        v.day_until = c.day_until;
        EXPECT_EQ(v.greeting(), c.greeting) << static_cast<int>(c.lang) << " " << c.h << ":" << c.m;
        EXPECT_EQ(v.moment(), c.moment) << static_cast<int>(c.lang) << " " << c.h << ":" << c.m;
    }
}

TEST(CallVars, DateAndWeekdayInTheFourLanguages) {
    struct Case {
        AgentLanguage lang;
        const char* date;
        const char* weekday;
    };
    // The day of the month has no leading zero, English puts the month first, and Spanish joins
    // the parts with "de".
    const Case cases[] = {
        {AgentLanguage::ro_ro, "1 martie 2026", "duminică"},
        {AgentLanguage::en_us, "March 1, 2026", "Sunday"},
        {AgentLanguage::it_it, "1 marzo 2026", "domenica"},
        {AgentLanguage::es_es, "1 de marzo de 2026", "domingo"},
        {AgentLanguage::auto_, "1 martie 2026", "duminică"},
    };
    for (const auto& c : cases) {
        const auto v = vars_at(utc(2026, 3, 1, 9, 5), c.lang);
        EXPECT_EQ(v.date(), c.date);
        EXPECT_EQ(v.weekday(), c.weekday);
        // Unlike the day in the date, the hour is padded to two digits.
        EXPECT_EQ(v.clock_time(), "09:05");
    }
}

// The line follows the local clock of the zone: across the spring change 02:59 is followed by
// 04:00, and across the autumn change 03:30 comes twice with different offsets.
TEST(CallVars, PromptLineAcrossDaylightSavingChanges) {
    struct Case {
        std::int64_t at_ms;
        AgentLanguage lang;
        const char* line;
    };
    // Bucharest is two hours ahead of UTC in winter and three in summer, and both changes fall at
    // 01:00 UTC. So in March 00:59 UTC reads 02:59, and in October both 00:30 UTC plus three and
    // 01:30 UTC plus two read 03:30. The 05:00 rows show that the morning starts by the local
    // clock, since in UTC it is only 02:00 or 03:00.
    const Case cases[] = {
        {utc(2026, 3, 29, 0, 59), AgentLanguage::ro_ro,
         "Data și ora locală: duminică, 29 martie 2026, ora 02:59 (Europe/Bucharest); momentul zilei: noapte — "
         "salutul potrivit acum este „Bună seara”.\n"},
        {utc(2026, 3, 29, 1, 0), AgentLanguage::ro_ro,
         "Data și ora locală: duminică, 29 martie 2026, ora 04:00 (Europe/Bucharest); momentul zilei: noapte — "
         "salutul potrivit acum este „Bună seara”.\n"},
        {utc(2026, 3, 29, 2, 0), AgentLanguage::en_us,
         "Local date and time: Sunday, March 29, 2026, 05:00 (Europe/Bucharest); time of day: morning — the fitting "
         "greeting is \"Good morning\".\n"},
        {utc(2026, 10, 25, 0, 30), AgentLanguage::it_it,
         "Data e ora locali: domenica 25 ottobre 2026, ore 03:30 (Europe/Bucharest); momento della giornata: notte — "
         "il saluto adatto ora è «Buonasera».\n"},
        {utc(2026, 10, 25, 1, 30), AgentLanguage::es_es,
         "Fecha y hora locales: domingo, 25 de octubre de 2026, a las 03:30 (Europe/Bucharest); momento del día: "
         "noche — el saludo adecuado ahora es «Buenas noches».\n"},
        {utc(2026, 10, 25, 3, 0), AgentLanguage::ro_ro,
         "Data și ora locală: duminică, 25 octombrie 2026, ora 05:00 (Europe/Bucharest); momentul zilei: dimineață "
         "— salutul potrivit acum este „Bună dimineața”.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(vars_at(c.at_ms, c.lang, "Europe/Bucharest").prompt_line(), c.line);
}

// Around midnight the local date, weekday and greeting follow the zone, not UTC.
TEST(CallVars, LocalDateFollowsTheZoneAroundMidnight) {
    struct Case {
        const char* zone;
        std::int64_t at_ms;
        const char* date;
        const char* weekday;
        const char* time;
        const char* greeting;
    };
    // Tokyo is nine hours ahead, so 22:00 on 28 February is already 07:00 on 1 March; New York is
    // five behind, so 03:00 on 1 March is still 22:00 the day before. In the 1969 row the instant
    // is negative, and the split into days must round down: rounding towards zero would give 1
    // January 1970.
    const Case cases[] = {
        {"UTC", utc(2026, 3, 1, 23, 30), "1 martie 2026", "duminică", "23:30", "Bună seara"},
        {"Europe/Bucharest", utc(2026, 3, 1, 23, 30), "2 martie 2026", "luni", "01:30", "Bună seara"},
        {"Asia/Tokyo", utc(2026, 2, 28, 22, 0), "1 martie 2026", "duminică", "07:00", "Bună dimineața"},
        {"America/New_York", utc(2026, 3, 1, 3, 0), "28 februarie 2026", "sâmbătă", "22:00", "Bună seara"},
        {"America/New_York", utc(1969, 12, 31, 23, 0), "31 decembrie 1969", "miercuri", "18:00", "Bună seara"},
    };
    for (const auto& c : cases) {
        const auto v = vars_at(c.at_ms, AgentLanguage::ro_ro, c.zone);
        EXPECT_EQ(v.date(), c.date) << c.zone;
        EXPECT_EQ(v.weekday(), c.weekday) << c.zone;
        EXPECT_EQ(v.clock_time(), c.time) << c.zone;
        EXPECT_EQ(v.greeting(), c.greeting) << c.zone;
    }
}

TEST(CallVars, ClockRecordOfTheCall) {
    // In November Bucharest is two hours ahead, so 07:05 UTC is stored as 09:05.
    auto v = vars_at(utc(2026, 11, 21, 7, 5), AgentLanguage::en_us, "Europe/Bucharest");
    v.morning_until = 1440;
    v.day_until = 0;
    const auto clock = v.clock(timezone::TzSource::chosen);
    // The record keeps the date in year-month-day form whatever the language, and the thresholds
    // as clock texts that parse_hm can read back: 1440 becomes 24:00 and 0 becomes 00:00. Minute
    // 545 lies below the morning threshold of 1440, hence the morning greeting.
    EXPECT_EQ(clock, (models::CallClock{"09:05", "2026-11-21", "Europe/Bucharest", timezone::TzSource::chosen, "24:00",
                                        "00:00", "Good morning", "morning"}));
}

}  // namespace
}  // namespace vortell::engine::prompt_vars
