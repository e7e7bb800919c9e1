// Knowledge documents: extraction and chunking throughput for a 10 MB Markdown document (the
// Markdown chunker on the raw text, and the plain path: strip, reflow, chunk) and a 200-page PDF
// (made by ghostscript's ps2pdf at start, read by pdftotext in its limited child process, then
// chunked). Indexing runs these on the blocking pool, one document at a time.
//
// Document search over 100,000 passages of 384 dimensions (1,000 documents of 100 passages):
// the ranking alone over the packed vectors, and a whole search through the knowledge service
// (model map, knowledge tree, question embedded by an in-process embedder, ranking, hits). And
// indexing throughput: a 1 MB Markdown document re-indexed by the service's worker with an
// in-process embedder, so the figure is the service's own work (reading, cutting, batching,
// storing), not a network's.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <mutex>
#include <random>

#include "db/documents.h"
#include "db/settings.h"
#include "knowledge/chunk.h"
#include "knowledge/extract.h"
#include "knowledge/markdown.h"
#include "knowledge/search.h"
#include "knowledge/service.h"
#include "platform/runtime/runtime.h"
#include "smoke.h"

namespace {
using namespace vortell;

// About 10 MB of Markdown as the owner writes it: headings, paragraphs, lists, tables, code.
const std::string& markdown_10mb() {
    // Built on the first call and kept for the process, so the benchmarks that share it pay for it
    // once and read the same bytes. Callers get a reference and must copy before changing
    // anything.
    static const std::string doc = [] {
        const std::size_t bytes = bench::sized<std::size_t>(10'000'000, 200'000);
        std::string out;
        // The size is tested only at the start of a section, so the last one runs past the target.
        // A section is roughly 15 KB, well inside the spare 500,000 bytes, so the string does not
        // reallocate while it grows.
        out.reserve(bytes + 500'000);
        // The full stops after "Str." and "nr." do not end a sentence, and the link and the bold
        // text give the plain path markup to strip.
        const std::string para =
            "Programările pentru săptămâna viitoare se fac între orele 8 și 16, de luni până vineri. "
            "Vă rugăm să precizați numele, prenumele și specialitatea dorită: cardiologie, neurologie, "
            "pediatrie sau ortopedie. Str. Lipscani nr. 15 este adresa cabinetului. Plata se face cu "
            "cardul sau numerar, iar [lista de prețuri](preturi.md) este **actualizată lunar**.";
        for (int s = 0; out.size() < bytes; ++s) {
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
                // The blank line closes the long paragraph, so the next heading starts a line of
                // its own.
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
        // Decoding is inside the timed loop, so the figure covers both decoding and chunking.
        auto out = knowledge::chunk_markdown_doc(knowledge::decode_text(doc));
        chunks = out.size();
        benchmark::DoNotOptimize(out);
    }
    // Bytes, not characters: three iterations over 10,000,000 bytes count as 30,000,000. The
    // Romanian letters with diacritics take two bytes each.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_MarkdownChunking10MB)->Unit(benchmark::kMillisecond);

// Times only the first half of the plain path; BM_PlainChunking10MB takes the same sections and
// times the second half.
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
    // Extracted once outside the loop, so stripping the markup does not count towards the chunking
    // time.
    const auto sections = *knowledge::extract_bytes(models::DocKind::md, doc);
    std::size_t chunks = 0;
    for (auto _ : state) {
        auto out = knowledge::chunk_sections(sections);
        chunks = out.size();
        benchmark::DoNotOptimize(out);
    }
    // The rate is over the text of the first extracted section, not over the Markdown source, so
    // its bytes per second have a different base from the two benchmarks above.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(sections.front().text.size()));
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_PlainChunking10MB)->Unit(benchmark::kMillisecond);

// 200 pages of 60 lines each, made once with ps2pdf in a temporary folder.
const std::optional<std::string>& pdf_200_pages() {
    // An empty optional means the PDF could not be made. That result is kept as well, so a failed
    // conversion is not tried again by the second PDF benchmark.
    static const std::optional<std::string> pdf = []() -> std::optional<std::string> {
        // The process id keeps two runs at the same time out of each other's folder.
        const auto dir = std::filesystem::temp_directory_path() / ("vortell-bench-pdf-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "doc.ps") << "%!PS\n/Helvetica findfont 9 scalefont setfont\n"
                                         "1 1 " << bench::sized(200, 5) << " { /p exch def 1 1 60 { /l exch def 40 770 l 12 mul sub moveto\n"
                                         "(Programarile se fac intre orele 8 si 16, de luni pana vineri; pretul "
                                         "consultatiei este de 250 lei.) show } for showpage } for\n";
        const std::string command =
            "ps2pdf '" + (dir / "doc.ps").string() + "' '" + (dir / "doc.pdf").string() + "' >/dev/null 2>&1";
        std::optional<std::string> bytes;
        // A missing ps2pdf also gives a non-zero status, from the shell, and leaves the optional
        // empty.
        if (std::system(command.c_str()) == 0) {
            std::ifstream in(dir / "doc.pdf", std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            bytes = s.str();
        }
        // The PDF is already in memory and its stream closed by the inner block, so the folder can
        // go.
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
        // Set back to zero on each iteration, so the total is that of one run and does not grow
        // with the iteration count.
        text_bytes = 0;
        for (const auto& s : *sections) text_bytes += s.text.size();
        benchmark::DoNotOptimize(sections);
    }
    // The reading happens in the child process: rates are per wall-clock second (UseRealTime).
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pdf->size()));
    // The counter holds one iteration's value; the library multiplies it by the iterations and
    // divides by the time. With 200 pages, 10 iterations in 2 seconds give 1,000 pages per second.
    // A page here is one extracted section.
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
    // The child process runs once, before the loop; only the chunking of its text is timed.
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

// ---- document search ------------------------------------------------------------------------

const std::size_t kDocs = bench::sized<std::size_t>(1000, 20);
// Passage n of the corpus is passage n % 100 of document n / 100. The full-size target 42,424 is
// therefore passage 24 of document 424.
constexpr std::size_t kPerDoc = 100;
constexpr std::size_t kDims = 384;
// The passage the question is asked near.
const std::uint32_t kTarget = bench::sized<std::uint32_t>(42'424, 424);

// Plain ASCII words, some of them also in kQuestion (cardiologie, programare, luni), so the
// question's terms do occur in the passages.
const char* const kWords[] = {"programare", "consultatie", "cardiologie", "pediatrie", "pret", "lei", "orar",
                              "luni", "vineri", "adresa", "parcare", "card", "numerar", "analize", "rezultate",
                              "medic", "specialist", "control", "reducere", "abonament", "garantie", "livrare",
                              "comanda", "factura", "retur", "service", "revizie", "centrala", "montaj", "oferta"};

// 100,000 passages: unit-scale random vectors and 40-word texts, deterministic.
std::vector<models::Chunk> corpus() {
    // The fixed seed gives both search benchmarks the same corpus. Words and vector components are
    // drawn from this one generator in turn, so changing the number of words per passage also
    // changes the vectors.
    std::mt19937 rng(42);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    // Both bounds are inclusive, hence the - 1: 30 words give indexes 0 to 29.
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::vector<models::Chunk> out;
    out.reserve(kDocs * kPerDoc);
    for (std::size_t d = 0; d < kDocs; ++d) {
        char id[32];
        std::snprintf(id, sizeof id, "doc-%05zu", d);
        for (std::size_t i = 0; i < kPerDoc; ++i) {
            models::Chunk c;
            c.doc_id = id;
            c.idx = static_cast<std::uint32_t>(i);
            for (int w = 0; w < 40; ++w) {
                if (w > 0) c.text += ' ';
                c.text += kWords[word(rng)];
            }
            // Each component has a standard deviation of 1, so a vector's length is about the
            // square root of 384, near 19.6, and not 1. At full size the vectors alone take about
            // 154 MB.
            c.embedding.resize(kDims);
            for (auto& x : c.embedding) x = gauss(rng);
            out.push_back(std::move(c));
        }
    }
    return out;
}

// The question: a passage's vector with noise, as a real question lands near its answer.
std::vector<float> question_near(const models::Chunk& c) {
    // Noise of half the components' spread keeps the question at a cosine of about 0.89 to its
    // passage, while unrelated random vectors stay near 0. The target therefore stands out
    // clearly.
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 0.5f);
    std::vector<float> q = c.embedding;
    for (auto& x : q) x += gauss(rng);
    return q;
}

constexpr const char* kQuestion = "Cât costă o consultație de cardiologie cu programare luni?";

void BM_SearchRank100kPassages384(benchmark::State& state) {
    auto chunks = corpus();
    // Must come before the next line, which moves the chunks into the index.
    const auto q = question_near(chunks[kTarget]);
    const knowledge::PassageIndex index(std::move(chunks));
    const auto terms = knowledge::terms(kQuestion);
    std::uint32_t best = 0;
    for (auto _ : state) {
        // The predicate accepts whatever it is given, so no document is filtered out of the
        // ranking.
        auto ranked = knowledge::rank_passages(index, q, terms, 5, [](const std::string&) { return true; });
        // An empty ranking gives 0, which is not the target at either size, so it shows as a miss
        // in best_is_target.
        best = ranked.empty() ? 0 : ranked.front().passage;
        benchmark::DoNotOptimize(ranked);
    }
    state.counters["passages"] = static_cast<double>(index.size());
    // Compares positions in the corpus, so it relies on the index numbering passages in the order
    // they were handed over.
    state.counters["best_is_target"] = best == kTarget ? 1 : 0;
}
// Fixed iteration counts: the set-up (100,000 passages) then runs once.
BENCHMARK(BM_SearchRank100kPassages384)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(100));

// An embedder on this machine: the question's vector is the one the benchmark set.
class FixedEmbedder final : public knowledge::Embedder {
public:
    explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
    std::string key() const override { return "bench"; }
    std::string label() const override { return "bench"; }
    boost::asio::awaitable<Result<knowledge::Vectors>> embed(std::vector<std::string> texts, bool) override {
        // One copy of the fixed vector per text, whatever the text says; nothing is awaited.
        co_return knowledge::Vectors(texts.size(), v_);
    }

private:
    std::vector<float> v_;
};

// A knowledge service on a real runtime and a database file of its own. The folder is named by
// process id alone and removed by the destructor, so two of these must not be alive at once in one
// process.
struct Bench {
    std::filesystem::path dir;
    std::unique_ptr<runtime::Runtime> rt;
    db::DbPtr db;
    std::shared_ptr<knowledge::KnowledgeService> kb;
    std::mutex mu;
    std::condition_variable cv;
    // Counts finished indexings since construction; written by the service's callback and read by
    // wait_indexed, both under mu.
    std::size_t indexed = 0;

    explicit Bench(std::shared_ptr<knowledge::Embedder> embedder) {
        dir = std::filesystem::temp_directory_path() / ("vortell-bench-kb-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        db = *db::Db::open(dir / "vortell.sqlite");
        runtime::RuntimeOptions ro;
        ro.worker_threads = 2;
        ro.blocking_threads = 2;
        rt = std::make_unique<runtime::Runtime>(ro);
        // Started before the service is created, because the service is given this runtime's
        // executor and blocking pool.
        rt->start();
        knowledge::ServiceOptions o;
        o.db = db;
        o.documents = dir / "documents";
        o.executor = rt->executor();
        o.blocking = &rt->blocking_pool();
        o.local_embedder = [embedder] { return embedder; };
        // Holds a bare this, so the callback must not run once the members are gone; the
        // destructor's order sees to that.
        o.emit = [this](std::string_view name, json::Ordered payload) {
            // Other events and the earlier stages of an indexing are ignored, so one finished
            // document adds one.
            if (name != "knowledge:progress" || payload["status"] != "indexed") return;
            std::lock_guard lk(mu);
            ++indexed;
            cv.notify_all();
        };
        kb = knowledge::KnowledgeService::create(o);
    }
    // The order matters: the service is released first, then the runtime's threads are stopped and
    // joined, so none of them can still call emit or use the database. Only then are the database
    // closed and its folder removed.
    ~Bench() {
        kb.reset();
        rt->stop();
        rt->join();
        rt.reset();
        db.reset();
        std::filesystem::remove_all(dir);
    }
    // Runs a coroutine on the runtime and blocks the calling thread until it ends; an exception
    // from it is thrown again here. Call it from outside the runtime, as it would otherwise hold
    // up one of the two workers.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(rt->executor(), std::move(work), boost::asio::use_future).get();
    }
    // n is a total since construction, not a number of further indexings. An indexing that
    // finished before the call counts too, so a quick worker cannot leave the caller waiting.
    void wait_indexed(std::size_t n) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return indexed >= n; });
    }
};

void BM_ServiceSearch100kPassages384(benchmark::State& state) {
    auto chunks = corpus();
    // Taken while the chunks are whole; the loop below moves them out document by document.
    const auto q = question_near(chunks[kTarget]);
    Bench b(std::make_shared<FixedEmbedder>(q));
    // 1,000 stored documents of 100 passages, all indexed by the embedder in use.
    db::knowledge_steps::DocModels models;
    for (std::size_t d = 0; d < kDocs; ++d) {
        auto doc = b.db->with([&](db::Conn& c) {
            return db::documents::insert_in(c, "Document " + std::to_string(d), models::DocKind::txt, "", 1, std::nullopt);
        });
        // Moves out the slice of document d, for example passages 200 to 299 for d = 2, which
        // saves copying the texts and vectors.
        std::vector<models::Chunk> mine(std::make_move_iterator(chunks.begin() + d * kPerDoc),
                                        std::make_move_iterator(chunks.begin() + (d + 1) * kPerDoc));
        (void)b.db->with([&](db::Conn& c) { return db::documents::replace_chunks(c, doc->id, mine); });
        // The same string as FixedEmbedder::key(); with another one the documents would not be
        // recorded as indexed by the embedder in use.
        models[doc->id] = "bench";
    }
    (void)b.db->with([&](db::Conn& c) { return db::settings::set_raw(c, db::knowledge_steps::DOC_MODELS_KEY, std::optional(models)); });
    auto warm = b.run(b.kb->search(kQuestion, std::nullopt, 5));  // loads the passages once
    // A failed or empty search stops here, so the loop does not report the time of a search that
    // finds nothing.
    if (!warm || warm->empty()) {
        state.SkipWithError("the search found nothing");
        return;
    }
    for (auto _ : state) {
        auto hits = b.run(b.kb->search(kQuestion, std::nullopt, 5));
        benchmark::DoNotOptimize(hits);
    }
    state.counters["passages"] = static_cast<double>(kDocs * kPerDoc);
}
// Wall-clock time, because the search runs on the runtime's threads while the benchmark's own
// thread only waits.
BENCHMARK(BM_ServiceSearch100kPassages384)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::iterations(50));

// ---- indexing throughput -----------------------------------------------------------------------

// Vectors made from the text in no time at all, so the figure is the service's own.
class HashEmbedder final : public knowledge::Embedder {
public:
    std::string key() const override { return "bench"; }
    std::string label() const override { return "bench"; }
    boost::asio::awaitable<Result<knowledge::Vectors>> embed(std::vector<std::string> texts, bool) override {
        knowledge::Vectors out;
        out.reserve(texts.size());
        for (const auto& t : texts) {
            std::vector<float> v(kDims, 0.0f);
            // Each byte adds 1 to a slot chosen by its value and position: in "ab", 'a' goes to
            // 3007 % 384 = 319 and 'b' to 3039 % 384 = 351. The cast gives bytes above 127 the
            // same slot whether or not char is signed. An empty text gives a zero vector.
            for (std::size_t i = 0; i < t.size(); ++i) v[(static_cast<unsigned char>(t[i]) * 31 + i) % kDims] += 1.0f;
            out.push_back(std::move(v));
        }
        co_return out;
    }
};

void BM_IndexMarkdown1MB(benchmark::State& state) {
    Bench b(std::make_shared<HashEmbedder>());
    // Cut at a byte count, not at the end of a section. In a smoke run the document is shorter
    // than this, and substr then takes all of it.
    const std::string text = markdown_10mb().substr(0, 1'000'000);
    auto made = b.kb->create_md("Bench", std::nullopt, text);
    if (!made) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    std::size_t runs = 1;
    // Creating the document already starts an indexing. Waiting for it keeps it out of the timing
    // and makes the count start at 1.
    b.wait_indexed(runs);
    for (auto _ : state) {
        (void)b.kb->reindex(made->id);
        // The first iteration waits for a total of 2, the next for 3, so each one ends when its
        // own re-indexing is reported.
        b.wait_indexed(++runs);
    }
    // Read after the loop for the number of passages in one indexing; if the read fails, the rate
    // is shown as 0.
    const auto doc = b.db->with([&](db::Conn& c) { return db::documents::get(c, made->id); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["passages/s"] = benchmark::Counter(static_cast<double>(doc ? doc->chunk_count : 0),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IndexMarkdown1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::iterations(5));

}  // namespace
