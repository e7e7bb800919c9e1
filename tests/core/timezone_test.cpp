/*
 * Checks how the effective time zone is chosen from a setting and the computer's own zone, and how
 * the computer's zone is discovered. The pure step, resolve, is covered by a table of cases that
 * also checks the logged warnings. Discovery through system_from runs against a scratch folder, so
 * the machine's real files do not matter to it. The last tests join both halves through effective
 * and info, which depend on the process's TZ variable and the stored setting; their fixture saves
 * both and puts them back.
 */
#include "core/timezone.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "core/log.h"

namespace vortell::timezone {
namespace {

namespace fs = std::filesystem;

// Captures what the time zone code logs, through the logger of its area.
class LogCapture : public log::TestCapture {
public:
    LogCapture() : TestCapture("core.timezone") {}
    // Joins the captured lines with no separator; it serves as the message of a failed check.
    std::string all() const {
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }
};

// One row of the table: the two inputs of resolve, then the name, source and warning expected from
// it.
struct ResolveCase {
    const char* setting;
    // Absent means that the computer's zone could not be read. A string that names no zone is a
    // different case with its own warning.
    std::optional<std::string> system;
    const char* name;
    TzSource source;
    const char* warning;  // a part of the expected warning, or nullptr for none
    // GoogleTest finds this by argument-dependent lookup and prints the row through it, so a
    // failed case shows its inputs in place of raw bytes.
    friend void PrintTo(const ResolveCase& c, std::ostream* os) {
        *os << '"' << c.setting << "\" / " << c.system.value_or("(absent)");
    }
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, PicksTheZoneAndTellsWhereItCameFrom) {
    const ResolveCase& c = GetParam();
    // Must exist before resolve is called, or the warning would be logged with nothing listening.
    LogCapture log;
    const Effective e = resolve(c.setting, c.system);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.source, c.source);
    // Fatal on null, since the next check dereferences the zone.
    ASSERT_NE(e.zone, nullptr);
    EXPECT_EQ(e.zone->name(), c.name);
    if (c.warning == nullptr) {
        // A row without a warning demands complete silence, so a stray log line fails the case
        // too.
        EXPECT_TRUE(log.lines().empty()) << log.all();
    } else {
        EXPECT_TRUE(log.has(c.warning)) << log.all();
    }
}

// Leaves out the rejected setting, so several rows can share it. It is matched as a part of the
// logged line.
constexpr const char* kUnknownSetting = "nu e un fus IANA cunoscut; se folosește fusul calculatorului";

INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"auto", "Europe/Bucharest", "Europe/Bucharest", TzSource::automatic, nullptr},
        ResolveCase{"", "Europe/Bucharest", "Europe/Bucharest", TzSource::automatic, nullptr},
        ResolveCase{"  auto\t", "Europe/Bucharest", "Europe/Bucharest", TzSource::automatic,
                    nullptr},
        ResolveCase{"auto", " Europe/Bucharest\n", "Europe/Bucharest", TzSource::automatic,
                    nullptr},
        ResolveCase{"Europe/Rome", "Europe/Bucharest", "Europe/Rome", TzSource::chosen, nullptr},
        ResolveCase{"Europe/Rome", std::nullopt, "Europe/Rome", TzSource::chosen, nullptr},
        ResolveCase{"  Europe/Rome  ", "Asia/Tokyo", "Europe/Rome", TzSource::chosen, nullptr},
        ResolveCase{"UTC", "Europe/Bucharest", "UTC", TzSource::chosen, nullptr},
        // A link name of the database is a zone as it is spelled.
        ResolveCase{"Europe/Belfast", "UTC", "Europe/Belfast", TzSource::chosen, nullptr},
        ResolveCase{"Mars/Olympus", "Europe/Bucharest", "Europe/Bucharest", TzSource::automatic,
                    "fus orar: setarea „Mars/Olympus” nu e un fus IANA cunoscut"},
        // Names are exact: no case folding, no paths, no "auto" in capitals.
        ResolveCase{"europe/rome", "Europe/Bucharest", "Europe/Bucharest", TzSource::automatic,
                    kUnknownSetting},
        ResolveCase{"AUTO", "Europe/Bucharest", "Europe/Bucharest", TzSource::automatic,
                    kUnknownSetting},
        ResolveCase{"../../../etc/passwd", "Europe/Bucharest", "Europe/Bucharest",
                    TzSource::automatic, kUnknownSetting},
        ResolveCase{"localtime", "Europe/Bucharest", "Europe/Bucharest", TzSource::automatic,
                    kUnknownSetting},
        ResolveCase{"auto", std::nullopt, "UTC", TzSource::fallback,
                    "fus orar: fusul calculatorului nu a putut fi citit; se folosește UTC"},
        ResolveCase{"auto", "CET-1CEST", "UTC", TzSource::fallback,
                    "fus orar: fusul calculatorului „CET-1CEST” nu e cunoscut; se folosește UTC"},
        ResolveCase{"Mars/Olympus", std::nullopt, "UTC", TzSource::fallback, kUnknownSetting}));

TEST(Zones, AreTheRegionalNamesAndUtcSortedOnce) {
    const std::vector<std::string> z = zones();
    // A loose lower bound, as the number of zones changes with the time zone database installed.
    ASSERT_GT(z.size(), 300u);
    EXPECT_TRUE(std::is_sorted(z.begin(), z.end()));
    // Finds equal neighbours, which proves there are no duplicates only because the order was
    // checked just above.
    EXPECT_EQ(std::adjacent_find(z.begin(), z.end()), z.end());
    EXPECT_EQ(std::count(z.begin(), z.end(), "UTC"), 1);
    for (const char* present : {"Europe/Bucharest", "America/Argentina/Buenos_Aires",
                                "Antarctica/Troll", "Arctic/Longyearbyen", "Indian/Maldives"}) {
        EXPECT_NE(std::find(z.begin(), z.end(), present), z.end()) << present;
    }
    // Not being listed is separate from being refused: the list is narrower than what a setting
    // may hold, as Europe/Belfast shows for link names above.
    for (const char* absent : {"Etc/UTC", "Etc/GMT+2", "EST", "GMT", "US/Eastern", "localtime",
                               "posix/Europe/Rome", "right/Europe/Rome"}) {
        EXPECT_EQ(std::find(z.begin(), z.end(), absent), z.end()) << absent;
    }
    // Whatever the list offers must also be accepted as a zone name.
    for (const auto& name : z) EXPECT_TRUE(is_zone(name)) << name;
}

TEST(Effective, ConvertsInstantsToLocalTime) {
    const Effective e = resolve("Europe/Bucharest", std::nullopt);
    // Instants are milliseconds since the Unix epoch and offsets are minutes east of UTC. In July
    // 180 minutes turn 12:00 UTC into 15:00 local; in January the same zone gives 120.
    EXPECT_EQ(e.offset_min(1'719'835'200'000), 180);  // 2024-07-01 12:00 UTC, summer
    EXPECT_EQ(e.offset_min(1'705'320'000'000), 120);  // 2024-01-15 12:00 UTC, winter
    const auto local = e.to_local(1'719'835'200'000);
    EXPECT_EQ(date::format("%F %H:%M", local), "2024-07-01 15:00");
    // A value without a zone object must still convert, with an offset of zero.
    const Effective none{"UTC", TzSource::fallback, nullptr};
    EXPECT_EQ(none.offset_min(1'719'835'200'000), 0);
}

TEST(TzSourceJson, AcceptsExactlyTheThreeStrings) {
    EXPECT_EQ(json::to_text(TzSource::automatic), R"("auto")");
    EXPECT_EQ(json::from_text<TzSource>(R"("chosen")"), TzSource::chosen);
    EXPECT_EQ(json::from_text<TzSource>(R"("fallback")"), TzSource::fallback);
    // Matching is exact: neither a capital letter nor the enumerator's own name is accepted in
    // place of "auto".
    EXPECT_FALSE(json::from_text<TzSource>(R"("Auto")"));
    EXPECT_FALSE(json::from_text<TzSource>(R"("automatic")"));
}

TEST(TimezoneInfoJson, WritesMembersInOrderWithNullSystem) {
    TimezoneInfo info;
    // The system member is left unset, and must be written as null rather than dropped from the
    // object.
    info.effective = "UTC";
    info.source = TzSource::fallback;
    info.zones = {"Europe/Rome", "UTC"};
    EXPECT_EQ(json::to_text(info),
              R"({"system":null,"effective":"UTC","source":"fallback","zones":["Europe/Rome","UTC"]})");
    info.system = "Europe/Rome";
    EXPECT_EQ(json::to_text(info),
              R"({"system":"Europe/Rome","effective":"UTC","source":"fallback","zones":["Europe/Rome","UTC"]})");
}

// A scratch folder with a fake /etc/localtime and /etc/timezone.
class SystemZone : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char templ[] = "/tmp/vortell-tz-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        sources_.localtime = dir_ / "localtime";
        sources_.timezone_file = dir_ / "timezone";
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the zone database
    // they point to is untouched.
    void TearDown() override { fs::remove_all(dir_); }

    void write_timezone_file(const std::string& text) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(sources_.timezone_file) << text;
    }

    fs::path dir_;
    // SetUp fills in the two paths but not tz_env, so a test that leaves it alone exercises the
    // files.
    SystemSources sources_;
};

TEST_F(SystemZone, TzVariableComesFirst) {
    // The three sources name different zones, so the result tells which one was used. With an
    // empty variable Tokyo must win over Paris, which also puts the link ahead of the text file.
    fs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", sources_.localtime);
    write_timezone_file("Europe/Paris\n");
    struct {
        const char* tz;
        const char* expected;
    } cases[] = {
        {"Europe/Rome", "Europe/Rome"},
        {":Europe/Rome", "Europe/Rome"},
        {" Europe/Rome ", "Europe/Rome"},
        {":/usr/share/zoneinfo/Europe/Rome", "Europe/Rome"},
        {"/usr/share/zoneinfo/posix/Europe/Rome", "Europe/Rome"},
        // Not a zone name, but what the system reports; resolve judges it.
        {"CET-1CEST", "CET-1CEST"},
        // Empty: as if unset.
        {"", "Asia/Tokyo"},
        {":", "Asia/Tokyo"},
    };
    for (const auto& c : cases) {
        sources_.tz_env = c.tz;
        EXPECT_EQ(system_from(sources_), c.expected) << c.tz;
    }
}

TEST_F(SystemZone, TzPathElsewhereFollowsItsLink) {
    // The link lies outside the zone database, so its own path holds no zone name; the name has to
    // come from its target.
    const fs::path link = dir_ / "my-localtime";
    fs::create_symlink("/usr/share/zoneinfo/America/Sao_Paulo", link);
    sources_.tz_env = ":" + link.string();
    EXPECT_EQ(system_from(sources_), "America/Sao_Paulo");
}

TEST_F(SystemZone, LocaltimeLinkNamesTheZone) {
    // A relative target counts from the folder of the link: two steps up from a folder in /tmp is
    // the root. The "right/" part is dropped from the name, as "posix/" is for the variable.
    fs::create_symlink("../../usr/share/zoneinfo/right/Europe/Berlin", sources_.localtime);
    write_timezone_file("Europe/Paris\n");
    EXPECT_EQ(system_from(sources_), "Europe/Berlin");
}

TEST_F(SystemZone, LinkChainsAreFollowed) {
    // Two hops: localtime leads to "middle", and only the target of that one contains a zone name.
    fs::create_symlink("/usr/share/zoneinfo/Europe/Oslo", dir_ / "middle");
    fs::create_symlink(dir_ / "middle", sources_.localtime);
    EXPECT_EQ(system_from(sources_), "Europe/Oslo");
}

TEST_F(SystemZone, CopiedLocaltimeFallsBackToTheTimezoneFile) {
    // A regular file has no link target to take a name from, so the text file decides, by its
    // first line with the blanks trimmed.
    std::ofstream(sources_.localtime) << "TZif";
    write_timezone_file("  Europe/Paris  \nignored\n");
    EXPECT_EQ(system_from(sources_), "Europe/Paris");
}

TEST_F(SystemZone, NothingReadableIsAbsentWithAWarning) {
    LogCapture log;
    // A link to itself can never be resolved, which makes reading fail with an error instead of
    // merely finding nothing. No timezone file exists yet at this point.
    fs::create_symlink(dir_ / "loop", dir_ / "loop");
    fs::create_symlink(dir_ / "loop", sources_.localtime);
    EXPECT_EQ(system_from(sources_), std::nullopt);
    EXPECT_TRUE(log.has("fus orar: nu am putut citi fusul calculatorului: ")) << log.all();
    // A file with nothing but a blank line counts as no answer, not as a zone with an empty name.
    write_timezone_file("\n");
    EXPECT_EQ(system_from(sources_), std::nullopt);
}

// `effective` and `info` read the process's own TZ, which these tests set.
class ProcessZone : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because the pointer from getenv may stop being valid once setenv
        // changes the variable. An unset TZ stays nullopt, so TearDown can tell it from an empty
        // one.
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        saved_setting_ = setting();
    }
    void TearDown() override {
        if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
        else ::unsetenv("TZ");
        set_setting(saved_setting_);
    }
    std::optional<std::string> saved_tz_;
    std::string saved_setting_;
};

TEST_F(ProcessZone, EffectiveFollowsSettingAndComputer) {
    ::setenv("TZ", "Europe/Bucharest", 1);
    set_setting("auto");
    EXPECT_EQ(effective().name, "Europe/Bucharest");
    EXPECT_EQ(effective().source, TzSource::automatic);

    set_setting("  Europe/Rome  ");
    // The setting is stored trimmed, not just trimmed when it is used.
    EXPECT_EQ(setting(), "Europe/Rome");
    EXPECT_EQ(effective().name, "Europe/Rome");
    EXPECT_EQ(effective().source, TzSource::chosen);

    // A change of the computer's zone counts at the next call.
    set_setting("");
    ::setenv("TZ", ":Asia/Tokyo", 1);
    // The empty setting follows the computer like "auto", and the leading colon in TZ is dropped.
    EXPECT_EQ(effective().name, "Asia/Tokyo");
}

TEST_F(ProcessZone, InfoReportsSystemOnlyWhenItIsAZone) {
    ::setenv("TZ", "Europe/Bucharest", 1);
    set_setting("UTC");
    TimezoneInfo i = info();
    // The computer's zone is reported even while a chosen setting overrides it.
    EXPECT_EQ(i.system, "Europe/Bucharest");
    EXPECT_EQ(i.effective, "UTC");
    EXPECT_EQ(i.source, TzSource::chosen);
    EXPECT_EQ(i.zones, zones());

    LogCapture log;
    ::setenv("TZ", "Mars/Olympus", 1);
    set_setting("auto");
    i = info();
    // TZ holds a name that is no zone, so system stays empty, and with "auto" there is nothing
    // left to follow but the UTC fallback. The rejected name still appears in the warning.
    EXPECT_EQ(i.system, std::nullopt);
    EXPECT_EQ(i.effective, "UTC");
    EXPECT_EQ(i.source, TzSource::fallback);
    EXPECT_TRUE(log.has("fusul calculatorului „Mars/Olympus” nu e cunoscut")) << log.all();
}

}  // namespace
}  // namespace vortell::timezone
