// PDF and DOCX extraction against real files: PDFs made by ghostscript and encrypted by qpdf, read
// by poppler's pdftotext in its limited child process; DOCX packages made by python3-docx and
// their damaged and hostile variants (entity expansion, external entities, a decompression bomb,
// lying sizes, a bad checksum). Each hostile file fails with its own message inside its limits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/i18n.h"
#include "knowledge/documents_support.h"
#include "knowledge/extract.h"
#include "knowledge/kinds_impl.h"
#include "thread_times.h"
#include "source_tree.h"

namespace vortell::knowledge {
namespace {

using models::DocKind;
using testing::documents;
using testing::read_bytes;

constexpr const char* kFault = "The PDF has a structure we can't read. Try saving it again (“Print → Save as PDF”).";
constexpr const char* kDocxDamaged = "The DOCX file is damaged or isn't a Word document (.docx).";

class Documents : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_app_lang(i18n::UiLanguage::en); }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    static AppError error_of(const Result<std::vector<Section>>& r) {
        EXPECT_FALSE(r);
        return r ? AppError{} : r.error();
    }
};

TEST_F(Documents, PdfPagesKeepTheirNumbers) {
    auto pages = extract_file(DocKind::pdf, documents() / "pages.pdf");
    ASSERT_TRUE(pages) << pages.error();
    ASSERT_EQ(pages->size(), 2u);  // page 2 is blank
    EXPECT_EQ(pages->at(0), (Section{"Opening hours of the Bucuresti office, with information for callers.", 1}));
    EXPECT_EQ(pages->at(1), (Section{"Third page: prices.", 3}));

    // Encrypted for its owner only: it opens without a password and reads the same.
    auto owner_only = extract_file(DocKind::pdf, documents() / "owner_only.pdf");
    ASSERT_TRUE(owner_only) << owner_only.error();
    EXPECT_EQ(*owner_only, *pages);
}

TEST_F(Documents, PdfErrorsSayWhatIsWrong) {
    const std::string pages = read_bytes(documents() / "pages.pdf");
    EXPECT_EQ(error_of(extract_bytes(DocKind::pdf, " " + pages)),
              (AppError{ErrorCode::invalid_input, "The file isn't a valid PDF."}));
    EXPECT_EQ(error_of(extract_bytes(DocKind::pdf, "%PD")).message, "The file isn't a valid PDF.");
    EXPECT_EQ(error_of(extract_file(DocKind::pdf, documents() / "locked.pdf")),
              (AppError{ErrorCode::invalid_input,
                        "The PDF is password-protected. Save it without a password and upload it again."}));
    // The reader's own description, unchanged.
    EXPECT_EQ(error_of(extract_file(DocKind::pdf, documents() / "damaged.pdf")),
              (AppError{ErrorCode::invalid_input, "The PDF couldn't be read: Syntax Error: Couldn't read xref table"}));

    EXPECT_EQ(error_of(extract_file(DocKind::pdf, documents() / "blank.pdf")),
              (AppError{ErrorCode::invalid_input,
                        "The PDF has no selectable text (it's probably scanned as an image). Use a PDF with text or "
                        "run it through OCR first."}));
    ExtractOptions missing;
    missing.pdf.program = "/nonexistent/pdftotext";
    EXPECT_EQ(error_of(extract_bytes(DocKind::pdf, pages, std::nullopt, missing)).message,
              "The PDF couldn't be read: pdftotext: No such file or directory");

    i18n::set_app_lang(i18n::UiLanguage::it);
    EXPECT_EQ(error_of(extract_file(DocKind::pdf, documents() / "locked.pdf")).message,
              "Il PDF è protetto da password. Salvalo senza password e caricalo di nuovo.");
}

// The reader runs in a child process under limits: a PDF that never finishes (2^40 nested form
// draws) is stopped by the CPU limit, one whose text exceeds the output cap is stopped there;
// both fail with the reader-fault message and the application goes on.
TEST_F(Documents, HostilePdfsFailInsideTheirLimits) {
    ExtractOptions quick;
    quick.pdf.cpu = std::chrono::seconds(1);
    const auto children_ran = vortell::test::ended_children_cpu();
    EXPECT_EQ(error_of(extract_file(DocKind::pdf, documents() / "looping.pdf", quick)),
              (AppError{ErrorCode::invalid_input, kFault}));
    // Stopped by its 1 s of CPU (the wall-clock limit is minutes away, and a busy machine only
    // makes the reader wait longer, not use more).
    EXPECT_LT(vortell::test::ended_children_cpu() - children_ran, std::chrono::seconds(10));

    ExtractOptions small;
    small.pdf.max_output_bytes = 20;
    EXPECT_EQ(error_of(extract_file(DocKind::pdf, documents() / "pages.pdf", small)).message, kFault);

    ExtractOptions stalled;
    stalled.pdf.wall = std::chrono::seconds(1);
    stalled.pdf.program = VORTELL_KNOWLEDGE_TESTS + "/stalling_reader.sh";
    EXPECT_EQ(error_of(extract_bytes(DocKind::pdf, "%PDF-1.4", std::nullopt, stalled)).message, kFault);

    // The defaults are the ones promised.
    const PdfLimits defaults;
    EXPECT_EQ(defaults.cpu, std::chrono::seconds(60));
    EXPECT_EQ(defaults.address_space_bytes, std::size_t{1} << 30);
    EXPECT_EQ(defaults.max_output_bytes, std::size_t{64} << 20);
}

TEST_F(Documents, DocxTextRunsParagraphsAndTables) {
    auto word = extract_file(DocKind::docx, documents() / "word.docx");
    ASSERT_TRUE(word) << word.error();
    ASSERT_EQ(word->size(), 1u);
    // Runs joined, tab and line break as spaces, table cells as paragraphs, the header part not
    // read, cedillas turned into commas.
    EXPECT_EQ(word->front(), (Section{"Hello\n\nworld\n\na b c\n\nx\n\ny\n\nPe\u0219te \u021Bar\u0103", std::nullopt}));

    auto refs = extract_file(DocKind::docx, documents() / "references.docx");
    ASSERT_TRUE(refs) << refs.error();
    ASSERT_EQ(refs->size(), 1u);
    // <w:br/> breaks a line, <w:br></w:br> (not an empty-element tag) adds nothing; CDATA is no text.
    EXPECT_EQ(refs->front().text, "a & b <c> \u0219i \u0219\n\ndrawnx\n\nkept");

    auto empty = extract_file(DocKind::docx, documents() / "empty.docx");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
}

TEST_F(Documents, DamagedOrHostileDocxFailsWithItsMessage) {
    for (const char* name : {"sheet.docx",      // no word/document.xml (as an .xlsx)
                             "crc.docx",        // the main part fails its CRC-32
                             "latin1.docx",     // not UTF-8
                             "unclosed.docx",   // an end tag that does not match
                             "laughs.docx",     // entities expanding entities: no DTD is read
                             "external.docx",   // an external entity: never fetched
                             "claims.docx",     // its directory claims 3 GiB
                             "bomb.docx",       // 130 MiB of main part
                             "pages.pdf"}) {    // not a ZIP package at all
        // Refused without unpacking what it claims: in the time this thread could run, not the
        // wall time a busy machine stretches.
        const auto window = vortell::test::RunWindow::of_threads({vortell::test::this_thread_tid()});
        EXPECT_EQ(error_of(extract_file(DocKind::docx, documents() / name)),
                  (AppError{ErrorCode::invalid_input, kDocxDamaged}))
            << name;
        EXPECT_LT(window.runnable(), std::chrono::seconds(20)) << name;
    }
    i18n::set_app_lang(i18n::UiLanguage::es);
    EXPECT_EQ(error_of(extract_bytes(DocKind::docx, "PK")).message,
              "El archivo DOCX está dañado o no es un documento de Word (.docx).");
}

TEST_F(Documents, DocxLimitsApplyAsConfigured) {
    const std::string word = read_bytes(documents() / "word.docx");
    ExtractOptions tight;
    tight.docx.max_part_bytes = 1000;  // the main part is about 2 KB
    EXPECT_EQ(error_of(extract_bytes(DocKind::docx, word, std::nullopt, tight)).message, kDocxDamaged);
    tight = {};
    tight.docx.max_members = 5;
    EXPECT_EQ(error_of(extract_bytes(DocKind::docx, word, std::nullopt, tight)).message, kDocxDamaged);
    EXPECT_TRUE(extract_bytes(DocKind::docx, word));
}

}  // namespace
}  // namespace vortell::knowledge
