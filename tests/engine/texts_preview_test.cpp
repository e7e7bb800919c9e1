// The agent editor's text preview: the three texts rendered for a moment, zone and caller, the
// local-time line, the problems in their order, the moments it refuses, and its JSON form.
#include "engine/prompt/texts_preview.h"

#include <gtest/gtest.h>

#include "core/i18n.h"

namespace vortell::engine::prompt_vars {
namespace {

constexpr std::int64_t kSat0905Utc = 1'795'251'900'000;  // 2026-11-21T09:05:00Z, a Saturday
constexpr std::int64_t kNow = 1'772'355'600'000;          // 2026-03-01T09:00:00Z, a Sunday

// Each of the three texts holds a tag that depends on the call, so a preview that passed one
// through unrendered would show. The greeting thresholds are left at their defaults.
models::AgentInput draft() {
    models::AgentInput a;
    a.name = "Ana";
    a.language = models::AgentLanguage::en_us;
    a.prompt = "You are {{nume_agent}}. Today is {{zi}}.";
    a.first_message = "{{salut}}, caller {{numar_apelant}}!";
    a.advanced.goodbye_message = "Bye{{#redirectionat}} (forwarded){{/redirectionat}}.";
    return a;
}

TEST(PreviewTexts, RendersTheTextsForTheMomentZoneAndCaller) {
    const auto zone = timezone::resolve("Europe/Bucharest", std::nullopt);
    // Bucharest is two hours ahead of UTC in November, so 09:05 becomes 11:05, past the default
    // morning limit of 10:00: the greeting is the afternoon one. No forwarded number is passed, so
    // the goodbye leaves out its block.
    const auto p = preview_texts(draft(), kSat0905Utc, "+40 7xx xxx xxx", zone, kNow);
    EXPECT_EQ(p.prompt, "You are Ana. Today is Saturday.");
    EXPECT_EQ(p.first_message, "Good afternoon, caller +40 7xx xxx xxx!");  // 11:05 local
    EXPECT_EQ(p.goodbye_message, "Bye.");
    EXPECT_EQ(p.time_line,
              "Local date and time: Saturday, November 21, 2026, 11:05 (Europe/Bucharest); time of day: day — the "
              "fitting greeting is \"Good afternoon\".\n");
    EXPECT_TRUE(p.issues.empty());

    const auto without_caller = preview_texts(draft(), kSat0905Utc, std::nullopt, zone, kNow);
    EXPECT_EQ(without_caller.first_message, "Good afternoon, caller unknown!");
}

TEST(PreviewTexts, MomentsOutsideTheCalendarPreviewNow) {
    const auto utc = timezone::resolve("UTC", std::nullopt);
    // No moment at all, both ends of the integer range, and the first millisecond of the year
    // 10000. Each must fall back to kNow, a Sunday, instead of overflowing in the date arithmetic.
    for (const std::optional<std::int64_t> at :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{INT64_MAX}, std::optional<std::int64_t>{INT64_MIN},
          std::optional<std::int64_t>{253'402'300'800'000}}) {
        const auto p = preview_texts(draft(), at, std::nullopt, utc, kNow);
        EXPECT_EQ(p.prompt, "You are Ana. Today is Sunday.");
    }
    // The last millisecond of the year 9999 is still previewed as itself (a Friday).
    EXPECT_EQ(preview_texts(draft(), 253'402'300'799'999, std::nullopt, utc, kNow).prompt,
              "You are Ana. Today is Friday.");
}

TEST(PreviewTexts, IssuesInFieldOrderThenTheThresholds) {
    const i18n::ScopedLanguage english(i18n::UiLanguage::en);
    auto a = draft();
    // The letter before the tag takes two bytes but counts as one, so the problem is reported at
    // position 1.
    a.prompt = "ș{{foo}}";
    // One tag, two problems at the same position: the interval has no times, and the block is
    // never closed. The reading problem comes first.
    a.first_message = "{{#interval}}x";
    a.advanced.goodbye_message = "no tags here {x}";
    a.advanced.greeting_morning_until = "25:00";
    // An empty threshold is reported like a malformed one; it does not silently mean the default.
    a.advanced.greeting_day_until = "";
    const auto p = preview_texts(a, kSat0905Utc, std::nullopt, timezone::resolve("UTC", std::nullopt), kNow);
    const std::vector<TextIssue> expected = {
        {"prompt", 1, "Unknown variable: {{foo}}. It stays as text."},
        {"first_message", 0, "The interval “” must be written as 08:00-18:00."},
        {"first_message", 0, "The {{#interval}} block isn't closed with {{/interval}}."},
        {"greeting", 0, "The morning greeting threshold (“25:00”) isn't a valid time (HH:MM)."},
        {"greeting", 0, "The daytime greeting threshold (“”) isn't a valid time (HH:MM)."},
    };
    EXPECT_EQ(p.issues, expected);
    // The thresholds that do not read fall back to 10:00 and 18:00: 09:05 is still morning.
    EXPECT_NE(p.time_line.find("time of day: morning"), std::string::npos) << p.time_line;
}

TEST(PreviewTexts, JsonForm) {
    // The line break in the time line must come out escaped, and the keys in this fixed order,
    // because the whole text is compared.
    TextsPreview p{"p", "f", "g", "t\n", {{"greeting", 0, "m"}}};
    EXPECT_EQ(json::to_text(p),
              R"({"prompt":"p","first_message":"f","goodbye_message":"g","time_line":"t\n",)"
              R"("issues":[{"field":"greeting","pos":0,"message":"m"}]})");
}

}  // namespace
}  // namespace vortell::engine::prompt_vars
