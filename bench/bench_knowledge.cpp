// Knowledge documents: extraction and chunking throughput for a 10 MB Markdown document (the
// Markdown chunker on the raw text, and the plain path: strip, reflow, chunk) and a 200-page PDF
// (made by ghostscript's ps2pdf at start, read by pdftotext in its limited child process, then
// chunked). Indexing runs these on the blocking pool, one document at a time.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "knowledge/chunk.h"
#include "knowledge/extract.h"
#include "knowledge/markdown.h"

namespace {
using namespace vortell;

// About 10 MB of Markdown as the owner writes it: headings, paragraphs, lists, tables, code.
const std::string& markdown_10mb() {
    static const std::string doc = [] {
        std::string out;
        out.reserve(10'500'000);
        const std::string para =
            "Programările pentru săptămâna viitoare se fac între orele 8 și 16, de luni până vineri. "
            "Vă rugăm să precizați numele, prenumele și specialitatea dorită: cardiologie, neurologie, "
            "pediatrie sau ortopedie. Str. Lipscani nr. 15 este adresa cabinetului. Plata se face cu "
            "cardul sau numerar, iar [lista de prețuri](preturi.md) este **actualizată lunar**.";
        for (int s = 0; out.size() < 10'000'000; ++s) {
            out += "# Secțiunea " + std::to_string(s) + "\n\n";
            for (int sub = 0; sub < 3; ++sub) {
                out += "## Subsecțiunea " + std::to_string(sub) + "\n\n";
                for (int p = 0; p < 4; ++p) out += para + "\n\n";
                for (int i = 0; i < 6; ++i) out += "- Serviciul " + std::to_string(i) + ": consultație și control\n";
                out += "\n| Serviciu | Preț |\n|---|---|\n";
                for (int r = 0; r < 8; ++r) out += "| Consultație " + std::to_string(r) + " | 250 lei |\n";
                out += "\n```\nprogram: L-V 8-16\n```\n\n";
                // A paragraph of many sentences, cut by the sentence splitter.
                for (int p = 0; p < 8; ++p) out += para + " ";
                out += "\n\n";
            }
        }
        return out;
    }();
    return doc;
}

void BM_MarkdownChunking10MB(benchmark::State& state) {
    const std::string& doc = markdown_10mb();
    std::size_t chunks = 0;
    for (auto _ : state) {
        auto out = knowledge::chunk_markdown_doc(knowledge::decode_text(doc));
        chunks = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_MarkdownChunking10MB)->Unit(benchmark::kMillisecond);

void BM_MarkdownExtraction10MB(benchmark::State& state) {
    const std::string& doc = markdown_10mb();
    for (auto _ : state) {
        auto sections = knowledge::extract_bytes(models::DocKind::md, doc);
        benchmark::DoNotOptimize(sections);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_MarkdownExtraction10MB)->Unit(benchmark::kMillisecond);

void BM_PlainChunking10MB(benchmark::State& state) {
    const std::string& doc = markdown_10mb();
    const auto sections = *knowledge::extract_bytes(models::DocKind::md, doc);
    std::size_t chunks = 0;
    for (auto _ : state) {
        auto out = knowledge::chunk_sections(sections);
        chunks = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(sections.front().text.size()));
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_PlainChunking10MB)->Unit(benchmark::kMillisecond);

// 200 pages of 60 lines each, made once with ps2pdf in a temporary folder.
const std::optional<std::string>& pdf_200_pages() {
    static const std::optional<std::string> pdf = []() -> std::optional<std::string> {
        const auto dir = std::filesystem::temp_directory_path() / ("vortell-bench-pdf-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "doc.ps") << "%!PS\n/Helvetica findfont 9 scalefont setfont\n"
                                         "1 1 200 { /p exch def 1 1 60 { /l exch def 40 770 l 12 mul sub moveto\n"
                                         "(Programarile se fac intre orele 8 si 16, de luni pana vineri; pretul "
                                         "consultatiei este de 250 lei.) show } for showpage } for\n";
        const std::string command =
            "ps2pdf '" + (dir / "doc.ps").string() + "' '" + (dir / "doc.pdf").string() + "' >/dev/null 2>&1";
        std::optional<std::string> bytes;
        if (std::system(command.c_str()) == 0) {
            std::ifstream in(dir / "doc.pdf", std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            bytes = s.str();
        }
        std::filesystem::remove_all(dir);
        return bytes;
    }();
    return pdf;
}

void BM_PdfExtraction200Pages(benchmark::State& state) {
    const auto& pdf = pdf_200_pages();
    if (!pdf) {
        state.SkipWithError("ps2pdf (ghostscript) is missing: run scripts/bootstrap");
        return;
    }
    std::size_t pages = 0;
    std::size_t text_bytes = 0;
    for (auto _ : state) {
        auto sections = knowledge::extract_bytes(models::DocKind::pdf, *pdf);
        if (!sections) {
            state.SkipWithError(sections.error().message.c_str());
            return;
        }
        pages = sections->size();
        text_bytes = 0;
        for (const auto& s : *sections) text_bytes += s.text.size();
        benchmark::DoNotOptimize(sections);
    }
    // The reading happens in the child process: rates are per wall-clock second (UseRealTime).
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pdf->size()));
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["text_bytes/s"] =
        benchmark::Counter(static_cast<double>(text_bytes), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["pdf_bytes"] = static_cast<double>(pdf->size());
}
BENCHMARK(BM_PdfExtraction200Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdfChunking200Pages(benchmark::State& state) {
    const auto& pdf = pdf_200_pages();
    if (!pdf) {
        state.SkipWithError("ps2pdf (ghostscript) is missing: run scripts/bootstrap");
        return;
    }
    const auto sections = knowledge::extract_bytes(models::DocKind::pdf, *pdf);
    if (!sections) {
        state.SkipWithError(sections.error().message.c_str());
        return;
    }
    std::size_t text_bytes = 0;
    for (const auto& s : *sections) text_bytes += s.text.size();
    for (auto _ : state) {
        auto chunks = knowledge::chunk_sections(*sections);
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text_bytes));
}
BENCHMARK(BM_PdfChunking200Pages)->Unit(benchmark::kMillisecond);

}  // namespace
