/*
 * Checks the CSV export of calls from cell to file: escaping of formula-like cells, the byte order
 * mark and translated header, the rows, the dates and the error on a failed write. Rows come from
 * list_all_with_caller_totals and go through write_csv, which takes the stream and a function
 * giving the UTC offset in minutes for a moment. Header and label texts follow the UI language in
 * force, so tests that compare them set a ScopedLanguage first. The full round trip is parsed by
 * Python and skipped where the interpreter is absent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "calls_support.h"
#include "core/i18n.h"

namespace vortell::db {
namespace {

using test::put_call;
using test::RawCall;

constexpr const char* kPython = "/usr/bin/python3";

// Reads the file back with Python's csv module (an independent reader) and returns its rows as
// a JSON array of arrays of texts.
std::optional<json::Value> read_back(const std::filesystem::path& file) {
    // "utf-8-sig" drops the byte order mark, which would otherwise stick to the first header cell,
    // and newline="" leaves line breaks inside quoted cells as written.
    const std::string cmd = std::string(kPython) +
                            " -c 'import csv,json,sys\n"
                            "with open(sys.argv[1], encoding=\"utf-8-sig\", newline=\"\") as f:\n"
                            "    print(json.dumps(list(csv.reader(f))))' '" +
                            file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output is read to its end before pclose, which waits for the child and returns its exit
    // status. A Python failure thus gives nullopt, not a half-read result.
    if (::pclose(p) != 0) return std::nullopt;
    auto v = json::parse(out);
    if (!v) return std::nullopt;
    return *v;
}

class CallCsv : public ::testing::Test {
protected:
    test::CallsDb t;
    Conn& c = t.conn();
    timezone::Effective zone = timezone::resolve("Europe/Bucharest", std::nullopt);
    // Reads zone through this at each call, so the offset follows daylight saving for each call's
    // own start time.
    calls::OffsetAt bucharest = [this](std::int64_t at) { return zone.offset_min(at); };

    // Returns the export as text; a failed write is reported as a test failure and whatever was
    // written still comes back.
    std::string write(const std::vector<calls::CallWithTotal>& rows) {
        std::ostringstream out;
        auto r = calls::write_csv(out, rows, bucharest);
        EXPECT_TRUE(r.has_value()) << r.error().message;
        return out.str();
    }
};

TEST_F(CallCsv, NeutralisesFormulaCellsButKeepsNumbers) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A leading "=", "@", tab or carriage return gets an apostrophe. "+" and "-" get one only when
    // the rest isn't a number, so phone numbers and negative amounts stay intact, as does a lone
    // "-". An "=" further inside the text is harmless to the rule.
    const Case cases[] = {
        {"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"+cmd", "'+cmd"},
        {"-x", "'-x"},
        {"\tlead", "'\tlead"},
        {"\rlead", "'\rlead"},
        {"+40722000111", "+40722000111"},
        {"-5", "-5"},
        {"-", "-"},
        {"plain = text", "plain = text"},
        {"", ""},
    };
    for (const auto& k : cases) EXPECT_EQ(calls::csv_safe_cell(k.in), k.out) << k.in;
}

TEST_F(CallCsv, EmptyExportIsMarkAndHeader) {
    i18n::ScopedLanguage ro{i18n::UiLanguage::ro};
    const auto text = write({});
    // The UTF-8 byte order mark comes first, even with no rows.
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(text.substr(3),
              "ID,Data,Număr apelant,Apeluri de la acest număr,Număr apelat,Redirecționat de la,"
              "Agent,Motor,Sursă,Rezultat,Verdict,Motivul verdictului,Durată (s),Cost (USD),"
              "Rezumat\n");
}

TEST_F(CallCsv, ReadsBackWithAnIndependentReader) {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "python3 is missing: " << kPython;
    i18n::ScopedLanguage es{i18n::UiLanguage::es};
    // 2026-03-28 12:00 UTC is 14:00 in Bucharest (EET); 2026-03-30 12:00 UTC is 15:00 (EEST).
    const std::int64_t before_dst = 1'774'699'200'000;
    // Two days later, so the two dates lie on either side of the clock change and a single fixed
    // offset would get one of them wrong.
    const std::int64_t after_dst = before_dst + 2 * 86'400'000;
    // The summary holds quotes, a comma and a line break, the characters that force quoting in
    // CSV. 2500 ms is a tie between 2 and 3 s and rounds to the even 2.
    put_call(c, RawCall{.id = "CSV00001", .source = "twilio", .from_number = "+40722000111",
                        .to_number = "+40213001122", .status = "resolved", .started_at = before_dst,
                        .duration_ms = 2500, .cost_usd = 0.1,
                        .summary = "Spune \"da\", apoi\nrevine", .outcome = "achieved",
                        .mode = "hybrid"});
    put_call(c, RawCall{.id = "CSV00002", .agent_name = "=cmd|' /C calc'!A0",
                        .source = "test_chat", .from_number = "anonymous",
                        .status = "hangup", .started_at = after_dst, .duration_ms = 3500,
                        .summary = "+HYPERLINK(\"http://x\")"});
    // One millisecond later than CSV00002, which makes it the newest call and so the first data
    // row.
    put_call(c, RawCall{.id = "CSV00003", .status = "live", .started_at = after_dst + 1});
    auto rows = calls::list_all_with_caller_totals(c, models::CallFilter{}).value();
    ASSERT_EQ(rows.size(), 3u);

    test::TempDir dir;
    const auto file = dir.file("calls.csv");
    {
        // The inner scope closes, and so flushes, the file before Python opens it; binary mode
        // keeps line ends untranslated.
        std::ofstream f(file, std::ios::binary);
        ASSERT_TRUE(calls::write_csv(f, rows, bucharest).has_value());
    }
    auto back = read_back(file);
    ASSERT_TRUE(back.has_value()) << "python could not read the file";
    // The header plus three calls; the line break inside a summary must not count as a row.
    ASSERT_EQ(back->size(), 4u);
    const auto& header = (*back)[0];
    EXPECT_EQ(header[2], "Número de quien llama");
    EXPECT_EQ(header[14], "Resumen");

    const auto& live = (*back)[1];
    EXPECT_EQ(live[0], "CSV00003");
    EXPECT_EQ(live[9], "En llamada");
    EXPECT_EQ(live[12], "");  // no duration while live

    const auto& test_call = (*back)[2];
    EXPECT_EQ(test_call[1], "2026-03-30 15:00");
    EXPECT_EQ(test_call[3], "");  // hidden number: no caller, no count
    EXPECT_EQ(test_call[6], "'=cmd|' /C calc'!A0");
    EXPECT_EQ(test_call[8], "Prueba en chat");
    EXPECT_EQ(test_call[9], "Colgada por quien llama");
    EXPECT_EQ(test_call[12], "4");  // 3.5 s to the even neighbour
    EXPECT_EQ(test_call[14], "'+HYPERLINK(\"http://x\")");

    const auto& real = (*back)[3];
    const std::vector<std::string> want = {
        "CSV00001", "2026-03-28 14:00", "+40722000111", "1", "+40213001122", "", "Recepție",
        "Híbrido", "Teléfono (Twilio)", "Resuelta", "Lograda", "", "2", "0.1000",
        "Spune \"da\", apoi\nrevine"};
    ASSERT_EQ(real.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(real[i], want[i]) << "column " << i;
}

TEST_F(CallCsv, WriteFailureIsAnIoErrorWithTheSystemsReason) {
    i18n::ScopedLanguage en{i18n::UiLanguage::en};
    std::ostringstream out;
    // The stream is broken before the first byte, so even an export without rows has to report the
    // failure.
    out.setstate(std::ios::badbit);
    auto r = calls::write_csv(out, {}, bucharest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::io);
    EXPECT_EQ(r.error().message.rfind("File access error: ", 0), 0u) << r.error().message;
    // Searching from position 1 makes sure the prefix isn't added twice.
    EXPECT_EQ(r.error().message.find("File access error: ", 1), std::string::npos) << r.error().message;
}

TEST_F(CallCsv, DatesFollowAFixedOffsetOfAnyMinutes) {
    // 2026-03-28 12:00 UTC.
    put_call(c, RawCall{.id = "CSV00001", .started_at = 1'774'699'200'000});
    auto rows = calls::list_all_with_caller_totals(c, models::CallFilter{}).value();
    struct Case {
        std::int32_t offset;
        const char* date;
    };
    // Offsets are in minutes and needn't be whole hours: 12:00 plus 330 is 17:30, and 12:00 minus
    // 210 is 08:30.
    const Case cases[] = {{330, "2026-03-28 17:30"}, {-210, "2026-03-28 08:30"}, {0, "2026-03-28 12:00"}};
    for (const auto& k : cases) {
        std::ostringstream out;
        ASSERT_TRUE(calls::write_csv(out, rows, [&](std::int64_t) { return k.offset; }));
        // The id before and the comma after tie the date to the second column and rule out
        // trailing text such as seconds.
        EXPECT_NE(out.str().find("CSV00001," + std::string(k.date) + ","), std::string::npos) << k.offset;
    }
}

}  // namespace
}  // namespace vortell::db
