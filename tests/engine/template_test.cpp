// The template language: variables and their aliases, the two kinds of blocks, the problems the
// agent editor shows with their positions, what a faulty template renders, interval and day
// reading, and the tidying of blank lines.
#include "engine/prompt/template.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "core/i18n.h"

namespace vortell::engine::prompt_vars {
namespace {

using models::AgentLanguage;

// Saturday 21 November 2026 at a UTC time of day.
CallVars saturday_at(int h, int m, AgentLanguage lang = AgentLanguage::ro_ro) {
    using namespace std::chrono;
    const auto day = date::sys_days{date::year{2026} / 11 / 21};
    CallVars v;
    v.lang = lang;
    // The zone is UTC, so the hour and minute given are also the local time that the greeting, the
    // moment of day and the intervals see.
    v.set_now(duration_cast<milliseconds>((day + hours{h} + minutes{m}).time_since_epoch()).count(),
              timezone::resolve("UTC", std::nullopt));
    return v;
}

TEST(Render, TextWithoutTagsIsUntouched) {
    // Stray closing braces and single braces are plain text. With no tag at all, even the long run
    // of blank lines and the final breaks survive; the tidying tested further down applies to
    // templates that hold tags.
    const std::string text = "Salut!\n\n\n\n  \nLinia doi }} {x}\n\n";
    EXPECT_EQ(render(text, saturday_at(9, 0)), text);
    EXPECT_TRUE(check(text).empty());
}

TEST(Render, VariablesAndTheirAliases) {
    auto v = saturday_at(14, 5, AgentLanguage::en_us);
    v.agent_name = "Ana";
    v.caller_number = "+40721000000";
    // A number made of blanks counts as missing and renders as "unknown"; the forwarded number
    // below is trimmed instead.
    v.called_number = "  ";
    v.forwarded_number = " +40210000000 ";
    v.call_id = "aB3dE5gH";
    struct Case {
        const char* tag;
        const char* value;
    };
    // Tag names ignore case and surrounding blanks, and an alias from any of the languages works
    // in each call: the value follows v.lang, not the alias, so {{saludo}} gives an English
    // greeting here. Unknown and empty tags come back exactly as written.
    const Case cases[] = {
        {"{{salut}}", "Good afternoon"}, {"{{ SALUT }}", "Good afternoon"}, {"{{greeting}}", "Good afternoon"},
        {"{{saludo}}", "Good afternoon"}, {"{{Saluto}}", "Good afternoon"}, {"{{ora}}", "14:05"},
        {"{{hora}}", "14:05"}, {"{{data}}", "November 21, 2026"}, {"{{fecha}}", "November 21, 2026"},
        {"{{zi}}", "Saturday"}, {"{{dia}}", "Saturday"}, {"{{moment}}", "day"}, {"{{time_of_day}}", "day"},
        {"{{numar_apelant}}", "+40721000000"}, {"{{numero_llamante}}", "+40721000000"},
        {"{{numar_apelat}}", "unknown"}, {"{{called_number}}", "unknown"}, {"{{nume_agent}}", "Ana"},
        {"{{numar_redirectionat}}", "+40210000000"}, {"{{numero_desvio}}", "+40210000000"},
        {"{{apel_redirectionat}}", "yes"}, {"{{chiamata_inoltrata}}", "yes"}, {"{{id_apel}}", "aB3dE5gH"},
        {"{{foo}}", "{{foo}}"}, {"{{}}", "{{}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.tag, v), c.value) << c.tag;

    v.forwarded_number.reset();
    v.caller_number.reset();
    v.call_id.reset();
    // An empty agent name renders as nothing, unlike a missing number or call id, which gets the
    // word for "unknown".
    v.agent_name.clear();
    v.lang = AgentLanguage::it_it;
    EXPECT_EQ(render("[{{apel_redirectionat}}|{{numar_apelant}}|{{id_apel}}|{{nume_agent}}]", v),
              "[no|sconosciuto|sconosciuto|]");
    v.lang = AgentLanguage::es_es;
    // Any text that is not blank counts as a forwarded number; its form is not checked.
    v.forwarded_number = "x";
    EXPECT_EQ(render("{{apel_redirectionat}} {{numar_redirectionat}}", v), "sí x");
}

// Each template with the problems the editor shows (English texts) and what it renders when the
// call was not forwarded and when it was.
TEST(Check, ProblemsWithTheirPositionsAndWhatRenders) {
    const i18n::ScopedLanguage english(i18n::UiLanguage::en);
    struct Issue {
        const char* message;
        std::uint32_t pos;
    };
    struct Case {
        const char* text;
        std::vector<Issue> issues;
        const char* plain;      // rendered, not forwarded
        const char* forwarded;  // rendered, forwarded
    };
    // In the template with two {{#altfel}} tags the opening tag takes 18 characters, A one, the
    // first {{#altfel}} 11 and B one, so the second stands at 31. It ends the block there: C
    // becomes ordinary text shown in both renderings, and the closing tag at 43 finds nothing
    // open.
    const Case cases[] = {
        {"Hi {{foo}}!", {{"Unknown variable: {{foo}}. It stays as text.", 3}}, "Hi {{foo}}!", "Hi {{foo}}!"},
        {"{{ }}", {{"Unknown variable: {{ }}. It stays as text.", 0}}, "{{ }}", "{{ }}"},
        // Positions count characters, not bytes.
        {"ăâș {{x}}", {{"Unknown variable: {{x}}. It stays as text.", 4}}, "ăâș {{x}}", "ăâș {{x}}"},
        {"a {{salut", {}, "a {{salut", "a {{salut"},
        {"x {{/interval}}", {{"“{{/interval}}” doesn't close any open block.", 2}}, "x {{/interval}}",
         "x {{/interval}}"},
        {"{{#altfel}}y", {{"{{#altfel}} outside an {{#interval}} block.", 0}}, "{{#altfel}}y", "{{#altfel}}y"},
        {"{{#FOO bar}}z",
         {{"Unknown block: “foo” (available blocks: #interval, #redirectionat, #altfel).", 0}},
         "{{#FOO bar}}z",
         "{{#FOO bar}}z"},
        {"{{#redirectionat}}A{{#altfel}}B{{/redirectionat}}", {}, "B", "A"},
        {"{{# Redirectionat ignored }}A{{/ REDIRECTIONAT }}", {}, "", "A"},
        {"{{#redirectionat}}A{{#altfel}}B{{#altfel}}C{{/redirectionat}}",
         {{"A block can have only one {{#altfel}}.", 31},
          {"“{{/redirectionat}}” doesn't close any open block.", 43}},
         "BC{{/redirectionat}}",
         "AC{{/redirectionat}}"},
        {"{{#redirectionat}}A\n",
         {{"The {{#redirectionat}} block isn't closed with {{/redirectionat}}.", 0}},
         "",
         "A\n"},
        {"{{#redirectionat}}A{{#altfel}}B",
         {{"The {{#redirectionat}} block isn't closed with {{/redirectionat}}.", 0}},
         "B",
         "A"},
        // An interval that does not read shows its content and loses its else-part.
        {"{{#interval 8-18}}A{{#altfel}}B{{/interval}}",
         {{"The time “8” isn't valid (e.g. 08:00).", 0}},
         "A",
         "A"},
        {"{{#interval 08:00-18}}A{{/interval}}", {{"The time “18” isn't valid (e.g. 18:00).", 0}}, "A", "A"},
        {"{{#interval 08:00 - 18:00}}A{{/interval}}",
         {{"The interval “08:00” must be written as 08:00-18:00.", 0}},
         "A",
         "A"},
        {"{{#interval 08:00-18:00 lu, xx}}A{{/interval}}",
         {{"The days “lu, xx” aren't valid (e.g. lu-vi, sa,du).", 0}},
         "A",
         "A"},
        // Inner problems are found before the unclosed block around them.
        {"{{#interval 08:00-18:00}}{{bar}}",
         {{"Unknown variable: {{bar}}. It stays as text.", 25},
          {"The {{#interval}} block isn't closed with {{/interval}}.", 0}},
         "{{bar}}",
         "{{bar}}"},
        // Blocks nest; a closing tag closes the innermost open block.
        {"{{#interval 09:00-17:00}}{{#redirectionat}}F{{#altfel}}D{{/redirectionat}}{{#altfel}}N{{/interval}}",
         {},
         "D",
         "F"},
    };
    for (const auto& c : cases) {
        const auto issues = check(c.text);
        // Stops the test on a different count, since the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(issues.size(), c.issues.size()) << c.text;
        for (std::size_t i = 0; i < issues.size(); ++i) {
            EXPECT_EQ(issues[i].message, c.issues[i].message) << c.text;
            EXPECT_EQ(issues[i].pos, c.issues[i].pos) << c.text;
        }
        // Saturday noon lies inside the valid intervals in the table, so those blocks show their
        // first part and the two renderings differ just by the forwarded number.
        auto v = saturday_at(12, 0);
        EXPECT_EQ(render(c.text, v), c.plain) << c.text;
        v.forwarded_number = "+40210000000";
        EXPECT_EQ(render(c.text, v), c.forwarded) << c.text;
    }
}

// However deeply blocks are written inside each other, parsing and rendering stay bounded: past
// 64 levels a block tag stays as text with its problem, and its closing tag closes nothing.
TEST(Check, BlocksNestedTooDeeplyStayAsText) {
    const i18n::ScopedLanguage english(i18n::UiLanguage::en);
    std::string text;
    for (int i = 0; i < 100; ++i) text += "{{#redirectionat}}";
    text += "x";
    for (int i = 0; i < 100; ++i) text += "{{/redirectionat}}";
    const auto issues = check(text);
    // Of the 100 opening tags 64 open blocks and 36 are too deep. Of the 100 closing tags the
    // first 64 close those blocks and 36 are left over, which makes 36 + 36 problems.
    ASSERT_EQ(issues.size(), 72u);
    EXPECT_EQ(issues[0].message, "The “redirectionat” block is nested too deeply (at most 64 levels); it stays as text.");
    // Each opening tag is 18 characters long, so the first one past the limit starts at 64 * 18 =
    // 1152.
    EXPECT_EQ(issues[0].pos, 64u * 18);
    // Problems come in reading order here: indexes 0 to 35 belong to the opening tags, and 36 is
    // the first leftover closing tag.
    EXPECT_EQ(issues[36].message, "“{{/redirectionat}}” doesn't close any open block.");

    std::string tags;
    for (int i = 0; i < 36; ++i) tags += "{{/redirectionat}}";
    auto v = saturday_at(12, 0);
    // Not forwarded, the outermost block hides everything in it, including the 36 opening tags
    // kept as text. The leftover closing tags stand outside that block and still show.
    EXPECT_EQ(render(text, v), tags);
    v.forwarded_number = "1";
    std::string opened;
    for (int i = 0; i < 36; ++i) opened += "{{#redirectionat}}";
    EXPECT_EQ(render(text, v), opened + "x" + tags);

    // Far more levels than the limit and none of them closed: a parser that went one call deeper
    // for each tag could run out of stack here.
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "{{#interval 08:00-09:00}}";
    EXPECT_EQ(check(deep).size(), 20000u - 64 + 64);  // too deep for most, not closed for the 64
}

TEST(Check, MessagesFollowTheUiLanguage) {
    const std::string text = "{{#interval 08:00-18:00}}{{foo}}";
    {
        // The messages are worded while check runs, in the language set at that moment. Each guard
        // has its own scope so that the Romanian one is gone before the Spanish one is set.
        const i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        const auto issues = check(text);
        ASSERT_EQ(issues.size(), 2u);
        EXPECT_EQ(issues[0].message, "Variabilă necunoscută: {{foo}}. Rămâne ca text.");
        EXPECT_EQ(issues[1].message, "Blocul {{#interval}} nu este închis cu {{/interval}}.");
    }
    {
        const i18n::ScopedLanguage es(i18n::UiLanguage::es);
        EXPECT_EQ(check(text)[1].message, "El bloque {{#interval}} no está cerrado con {{/interval}}.");
    }
}

TEST(Render, ForwardedBlockNeedsANumberThatIsNotBlank) {
    const std::string text = "{{#redirectionat}}A{{#altfel}}B{{/redirectionat}}";
    auto v = saturday_at(12, 0);
    EXPECT_EQ(render(text, v), "B");
    // A tab and a blank are not a number, so the else-part shows, just as when the field is empty.
    v.forwarded_number = " \t";
    EXPECT_EQ(render(text, v), "B");
    v.forwarded_number = "+40210000000";
    EXPECT_EQ(render(text, v), "A");
}

TEST(Interval, HoldsByWeekdayAndMinute) {
    struct Probe {
        std::uint32_t weekday, minute;
        // Weekdays count from Monday as 0 and minutes from local midnight, so 1439 is 23:59.
        bool holds;
    };
    struct Case {
        const char* spec;
        std::vector<Probe> probes;
    };
    const std::uint32_t fri = 4, sat = 5, thu = 3;
    // The start is included and the end is not. For "22:00-06:00 vi", Saturday 05:59 still belongs
    // to the interval begun on Friday, while Friday 05:00 would belong to one begun on Thursday,
    // which is not listed. Equal start and end cover the whole day.
    const Case cases[] = {
        // Across midnight: the days are those on which the interval starts.
        {"22:00-06:00 vi",
         {{fri, 22 * 60, true}, {fri, 1439, true}, {sat, 0, true}, {sat, 5 * 60 + 59, true}, {sat, 6 * 60, false},
          {fri, 10 * 60, false}, {fri, 5 * 60, false}, {thu, 23 * 60, false}, {sat, 22 * 60, false}}},
        {"08:00-08:00", {{0, 0, true}, {6, 1439, true}, {3, 480, true}}},
        {"00:00-24:00", {{0, 0, true}, {6, 1439, true}}},
        {"09:00-18:00 lu-vi", {{0, 9 * 60, true}, {fri, 17 * 60 + 59, true}, {fri, 18 * 60, false},
                               {0, 8 * 60 + 59, false}, {sat, 12 * 60, false}}},
    };
    for (const auto& c : cases) {
        const auto iv = parse_interval(c.spec);
        ASSERT_TRUE(iv.has_value()) << c.spec;
        for (const auto& p : c.probes) {
            EXPECT_EQ(iv->matches(p.weekday, p.minute), p.holds) << c.spec << " day " << p.weekday << " min " << p.minute;
        }
    }
}

// Saturday is a listed day, so the clock alone decides: 09:00 is already open, 13:00 is already
// closed.
TEST(Interval, RendersByTheLocalTime) {
    const std::string text = "{{#interval 09:00-13:00 sa}}deschis{{#altfel}}închis{{/interval}}";
    EXPECT_EQ(render(text, saturday_at(9, 0)), "deschis");
    EXPECT_EQ(render(text, saturday_at(13, 0)), "închis");
    EXPECT_EQ(render(text, saturday_at(8, 59)), "închis");
}

TEST(ParseInterval, DaysAndTimes) {
    struct Case {
        const char* spec;
        std::vector<std::uint32_t> days;
        std::uint32_t start, end;
    };
    // An empty day list means every day. Days are stored sorted and without repeats, whatever the
    // order written: "vi-lu" runs over the week's end through 4, 5, 6 and 0 and is kept as 0, 4,
    // 5, 6. 24:00 is stored as minute 0, and an empty entry between commas is skipped.
    const Case cases[] = {
        {"09:00-18:00", {}, 540, 1080},
        {"  20:00-08:00  ", {}, 1200, 480},
        {"00:00-24:00", {}, 0, 0},
        {"9:00-18:00 vi-lu", {0, 4, 5, 6}, 540, 1080},
        {"09:00-18:00 Luni, Miercuri", {0, 2}, 540, 1080},
        {"09:00-13:00 sâmbătă", {5}, 540, 780},
        {"09:00-13:00 sábado", {5}, 540, 780},
        {"09:00-13:00 sa,du,,sa", {5, 6}, 540, 780},
        {"09:00-13:00 mo-we,fr", {0, 1, 2, 4}, 540, 780},
        {"09:00-13:00 du-du", {6}, 540, 780},
    };
    for (const auto& c : cases) {
        const auto iv = parse_interval(c.spec);
        ASSERT_TRUE(iv.has_value()) << c.spec;
        // The extra parentheses are needed: the macro would otherwise split its arguments at the
        // commas inside the braces.
        EXPECT_EQ(*iv, (Interval{c.days, c.start, c.end})) << c.spec;
    }
    const i18n::ScopedLanguage english(i18n::UiLanguage::en);
    // The message quotes the whole day list as written, not just the part that failed to read.
    EXPECT_EQ(parse_interval("09:00-18:00 lu-xx").error(), "The days “lu-xx” aren't valid (e.g. lu-vi, sa,du).");
    EXPECT_EQ(parse_interval("").error(), "The interval “” must be written as 08:00-18:00.");
}

TEST(DayIndex, FirstTwoFoldedLetters) {
    struct Case {
        const char* word;
        std::optional<std::uint32_t> day;
    };
    // Case, diacritics and outer blanks go before the two letters are compared, so "sâmbătă" and
    // "sábado" both come down to "sa". Two letters are enough to tell Saturday from Sunday ("sa",
    // "su"), but one is not, so "s" gives no day.
    const Case cases[] = {
        {"luni", 0}, {"Monday", 0}, {"lunedì", 0}, {"MARȚI", 1}, {"tuesday", 1}, {"miercuri", 2}, {"mercoledì", 2},
        {"miércoles", 2}, {"we", 2}, {"joi", 3}, {"giovedì", 3}, {"jueves", 3}, {"thu", 3}, {"vineri", 4},
        {"venerdì", 4}, {"fr", 4}, {" sâmbătă ", 5}, {"sábado", 5}, {"sabato", 5}, {"duminică", 6}, {"domingo", 6},
        {"Sunday", 6}, {"s", std::nullopt}, {"", std::nullopt}, {"xx", std::nullopt}, {"ÎN", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(day_index(c.word), c.day) << c.word;
}

TEST(Render, BlankLineRunsAndFinalLineBreaks) {
    const auto v = saturday_at(12, 0);
    struct Case {
        const char* text;
        const char* rendered;
    };
    // Every text holds a tag, since text without one is not tidied. A run of blank lines shrinks
    // to its first, which keeps its own blanks: in the second case the line with one space stays.
    // At the end, several breaks become one, and a template that does not end in a break gets
    // none, even when an empty last block leaves one behind.
    const Case cases[] = {
        {"A\n\n\n\nB {{zi}}", "A\n\nB sâmbătă"},
        {"A\n \n\t\n\nB {{zi}}", "A\n \nB sâmbătă"},
        {"{{zi}}\n\n\n", "sâmbătă\n"},
        {"{{zi}}\n", "sâmbătă\n"},
        {"{{zi}}\n\n\nx", "sâmbătă\n\nx"},
        {"A\n{{#redirectionat}}B{{/redirectionat}}", "A"},
        {"A\n{{#redirectionat}}B\n{{/redirectionat}}\n\n\nC\n", "A\n\nC\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.text, v), c.rendered) << c.text;
}

TEST(Parse, NodesOfANestedTemplate) {
    const auto parsed = parse("a{{#interval 08:00-09:00 lu}}{{ Ora }}{{#altfel}}b{{/interval}}");
    ASSERT_TRUE(parsed.issues.empty());
    // Guards the access to nodes[1] below.
    ASSERT_EQ(parsed.nodes.size(), 2u);
    EXPECT_EQ(parsed.nodes[0], (Node{TextNode{"a"}}));
    // std::get throws if the node or the condition is of another kind, which fails the test.
    const auto& block = std::get<BlockNode>(parsed.nodes[1].v);
    EXPECT_EQ(std::get<Interval>(block.cond), (Interval{{0}, 480, 540}));
    // The name is folded for lookup, while the tag is also kept as typed, the form in which
    // unknown variables stay in the text.
    EXPECT_EQ(block.then_nodes, (Nodes{Node{VarNode{"ora", "{{ Ora }}"}}}));
    EXPECT_EQ(block.else_nodes, (Nodes{Node{TextNode{"b"}}}));
}

}  // namespace
}  // namespace vortell::engine::prompt_vars
