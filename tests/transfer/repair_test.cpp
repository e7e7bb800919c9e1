// The check of a backup's rows as the preview names it: every kind of repair said with its rows
// (never folded into another kind's count), and a transcript line whose place does not read kept.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/i18n.h"
#include "transfer/repair.h"

namespace vortell::transfer {
namespace {

Row row(std::string_view text) { return json::parse(text).value(); }

bool said(const std::vector<std::string>& notes, std::string_view sentence) {
    return std::find(notes.begin(), notes.end(), sentence) != notes.end();
}

std::string joined(const std::vector<std::string>& notes) {
    std::string out;
    for (const auto& n : notes) out += n + "\n";
    return out;
}

// The file of the issue the preview once folded: a dozen damaged calls first, then a call twice,
// a call of a missing agent, a line of a missing call, a number without an id, three settings that
// do not read, a call in progress; then the sentences say each kind with its rows.
TEST(RepairNotes, EveryKindIsNamedWithItsRowsWhateverCameBefore) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    std::vector<Repair> repairs;
    for (int i = 0; i < 12; ++i) {
        Repair r{"calls", fmt::format("DAMAGE{:02}", i), {"duration_ms"}, {}, false, 0};
        repairs.push_back(r);
    }
    Repair twice{"calls", "TWICE001", {}, {}, false, 0};
    twice.copies = 2;
    repairs.push_back(twice);
    Repair unlinked{"calls", "GHOSTAGT", {}, {}, false, 0};
    unlinked.unlinked = {"agent_id"};
    repairs.push_back(unlinked);
    Repair orphan{"call_turns", "NOSUCHCL", {}, {}, true, 4};
    orphan.orphaned = {"call_id"};
    repairs.push_back(orphan);
    repairs.push_back(Repair{"numbers", {}, {}, {}, true, 3});
    for (const char* key : {"mask_numbers", "record_calls", "retention_days"}) {
        Repair s{"settings", key, {}, {}, false, 0};
        s.value = key == std::string_view("retention_days") ? "0" : "true";
        repairs.push_back(s);
    }
    Repair live{"calls", "LIVECALL", {}, {}, false, 0};
    live.ended = true;
    repairs.push_back(live);
    Repair lines{"call_turns", "KEPT0001", {}, {}, false, 0};
    lines.renumbered = 2;
    repairs.push_back(lines);

    const auto notes = repair_notes(repairs);
    const std::vector<std::string> wanted = {
        "The number at position 3 in the file has no identifier and isn't imported.",
        "The transcript of the call “NOSUCHCL” belongs to a row the file lacks (call_id) and isn't imported.",
        "The setting “mask_numbers” couldn't be read; it's imported as true.",
        "The setting “record_calls” couldn't be read; it's imported as true.",
        "The setting “retention_days” couldn't be read; it's imported as 0.",
        "The call “LIVECALL” was in progress when the backup was made; it's imported ended.",
        "The call “TWICE001” appears 2 times in the file; the last one is imported.",
        "The call “GHOSTAGT” refers to a row the file lacks (agent_id); it's imported without that link.",
        "The transcript of the call “KEPT0001”: the rows whose position couldn't be read are imported with a new one, after "
        "the others.",
        "The call “DAMAGE00”: the values that couldn't be read (duration_ms) are imported empty.",
        "The call “DAMAGE01”: the values that couldn't be read (duration_ms) are imported empty.",
        "The call “DAMAGE02”: the values that couldn't be read (duration_ms) are imported empty.",
        "The call “DAMAGE03”: the values that couldn't be read (duration_ms) are imported empty.",
        "The call “DAMAGE04”: the values that couldn't be read (duration_ms) are imported empty.",
        "7 more rows are imported repaired the same way.",
    };
    EXPECT_EQ(notes, wanted) << joined(notes);
    EXPECT_FALSE(said(notes, "The call “DAMAGE05”: the values that couldn't be read (duration_ms) are imported empty."));
}

// Left-out rows past those named are counted as left out, never as "repaired"; each table's rows
// are told apart.
TEST(RepairNotes, RowsLeftOutPastTheNamedAreCountedAsLeftOut) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    std::vector<Repair> repairs;
    for (std::size_t i = 1; i <= 8; ++i) repairs.push_back(Repair{"numbers", {}, {}, {}, true, i});
    for (std::size_t i = 1; i <= 2; ++i) repairs.push_back(Repair{"agents", {}, {}, {}, true, i});
    for (int i = 0; i < 7; ++i) repairs.push_back(Repair{"settings", fmt::format("junk.{}", i), {}, {}, true, 0});
    const auto notes = repair_notes(repairs);
    EXPECT_TRUE(said(notes, "The number at position 5 in the file has no identifier and isn't imported.")) << joined(notes);
    EXPECT_FALSE(said(notes, "The number at position 6 in the file has no identifier and isn't imported."));
    EXPECT_TRUE(said(notes, "3 more rows aren't imported, for the same reason."));
    EXPECT_TRUE(said(notes, "The agent at position 2 in the file has no identifier and isn't imported."));
    EXPECT_TRUE(said(notes, "2 more settings aren't imported, for the same reason."));
    EXPECT_EQ(notes.size(), 5u + 1 + 2 + 5 + 1) << joined(notes);
}

// A line whose place is a text, NULL, absent, negative or not whole is the call's all the same:
// it takes the call's next free places in file order, after its highest, and the call is named
// once. A line with no call to name it is still left out.
TEST(RepairRows, ALineWhoseOrderDoesNotReadIsKeptAfterTheOthers) {
    Bundle b;
    b.with_calls = true;
    b.tables["calls"] = {row(R"({"id":"KEPT0001","source":"sip","status":"resolved","started_at":1,"agent_name":"Ana"})"),
                         row(R"({"id":"LIVECALL","source":"sip","status":"live","started_at":2,"agent_name":"Ana"})")};
    Rows turns;
    for (const char* idx : {"0", R"("doi")", "null", "-1", "2.5", "5"}) {
        turns.push_back(row(fmt::format(R"({{"call_id":"KEPT0001","idx":{},"role":"caller","text":"t{}","at_ms":0}})", idx,
                                        turns.size())));
    }
    turns.push_back(row(R"({"call_id":"KEPT0001","role":"caller","text":"t6","at_ms":0})"));
    turns.push_back(row(R"({"call_id":7,"idx":"x","role":"caller","text":"t7","at_ms":0})"));
    b.tables["call_turns"] = std::move(turns);

    const auto repairs = repair_rows(b);
    std::vector<std::pair<std::string, std::int64_t>> kept;
    for (const auto& t : b.tables["call_turns"]) kept.emplace_back(text_of(t, "text"), t["idx"].get<std::int64_t>());
    const std::vector<std::pair<std::string, std::int64_t>> want = {{"t0", 0}, {"t1", 6}, {"t2", 7}, {"t3", 8},
                                                                    {"t4", 9}, {"t5", 5}, {"t6", 10}};
    EXPECT_EQ(kept, want);
    std::size_t renumbered = 0;
    std::size_t named = 0;
    bool ended = false;
    bool left_out = false;
    for (const auto& r : repairs) {
        if (r.table == "call_turns" && r.renumbered > 0) {
            renumbered += r.renumbered;
            ++named;
            EXPECT_EQ(r.label, "KEPT0001");
        }
        ended |= r.table == "calls" && r.label == "LIVECALL" && r.ended;
        left_out |= r.table == "call_turns" && r.left_out && r.position == 8;
    }
    EXPECT_EQ(renumbered, 5u);
    EXPECT_EQ(named, 1u);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(left_out);
}

}  // namespace
}  // namespace vortell::transfer
