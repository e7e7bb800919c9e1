// The knowledge service against a real database and documents folder, with OpenAI's embeddings
// interface replayed on loopback (service_support.h): a tree of Markdown, PDF and DOCX documents
// indexed and searched, the batches and progress of indexing, a save that overtakes its own
// indexing, the trash, Markdown versions, intake's checks, the name search and the choice of the
// embedding model.
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <set>
#include <tuple>

#include "core/util.h"
#include "db/documents.h"
#include "db/settings.h"
#include "db/versions.h"
#include "knowledge/documents_support.h"
#include "part_files.h"
#include "knowledge/service_support.h"
#include "platform/runtime/clock.h"
#include "secrets/accounts.h"

namespace vortell::knowledge::testing {
namespace {

using models::DocStatus;
using vortell::testing::FakeServer;
using vortell::testing::RecordedRequest;
using vortell::testing::Reply;
namespace dk = db::knowledge;

constexpr const char* kTariffs =
    "# Tarife\n\n## Consultații\n\nConsultația de cardiologie costă 250 de lei, cu electrocardiogramă inclusă.\n\n"
    "## Program\n\nCabinetul este deschis de luni până vineri, între orele 8 și 16.\n";

// What the local-models area will put behind its seam.
struct LocalStandIn final : Embedder {
    std::string key() const override { return std::string(kLocalE5Key); }
    std::string label() const override { return "Multilingual E5 small · local"; }
    boost::asio::awaitable<Result<Vectors>> embed(std::vector<std::string>, bool) override { co_return Vectors{}; }
};

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class Service : public ServiceFixture {
protected:
    std::string add(const std::filesystem::path& path, std::optional<std::string> folder = std::nullopt) {
        std::vector<std::string> paths{path.string()};
        auto added = run(kb_->add_files(std::move(paths), std::move(folder)));
        EXPECT_TRUE(added) << added.error();
        return added ? added->front().id : std::string();
    }
    std::vector<models::SearchHit> search(std::string q, std::optional<std::vector<std::string>> ids = std::nullopt,
                                          std::size_t limit = 5) {
        auto hits = run(kb_->search(std::move(q), std::move(ids), limit));
        EXPECT_TRUE(hits) << hits.error();
        return hits ? *hits : std::vector<models::SearchHit>{};
    }
    std::vector<double> progress_of(const std::string& id) {
        std::vector<double> out;
        for (const auto& e : events("knowledge:progress")) {
            if (e.payload["doc_id"] == id) out.push_back(e.payload["progress"].get<double>());
        }
        return out;
    }
};

TEST_F(Service, IndexesATreeOfDocumentsAndRanksTheirPassages) {
    start();
    const auto prices = kb_->folder_create("Prețuri", std::nullopt);
    ASSERT_TRUE(prices);
    const auto winter = kb_->folder_create("Iarnă", prices->id);
    ASSERT_TRUE(winter);
    const std::string md = add(write_file("tarife.md", kTariffs), winter->id);
    const std::string pdf = add(documents() / "tree.pdf");
    const std::string docx = add(documents() / "tree.docx", prices->id);

    EXPECT_EQ(settled(md).status, DocStatus::indexed);
    const auto pdf_doc = settled(pdf);
    EXPECT_EQ(pdf_doc.status, DocStatus::indexed);
    EXPECT_EQ(pdf_doc.chunk_count, 2u);  // one per page
    EXPECT_EQ(settled(docx).status, DocStatus::indexed);

    // Each question finds the passage that answers it first, with where it came from.
    auto hits = search("Cât costă consultația de cardiologie?");
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].doc_id, md);
    EXPECT_EQ(hits[0].path, "Prețuri / Iarnă / tarife.md");
    EXPECT_EQ(hits[0].heading, "Tarife \u203A Consultații");
    EXPECT_NE(hits[0].text.find("250 de lei"), std::string::npos);
    EXPECT_GT(hits[0].score, 0.3f);
    EXPECT_LE(hits[0].score, 1.0f);
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i].score, hits[0].score + 0.15f);

    hits = search("Unde este parcarea clientilor?");
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].doc_id, pdf);
    EXPECT_EQ(hits[0].page, 1u);
    EXPECT_EQ(hits[0].path, "tree.pdf");
    hits = search("Cât ține garanția pentru lucrări?", std::nullopt, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_id, docx);
    EXPECT_EQ(hits[0].path, "Prețuri / tree.docx");

    // A passage under a heading is embedded with it, and stored without it.
    const auto inputs = embedded_inputs();
    EXPECT_NE(std::find_if(inputs.begin(), inputs.end(),
                           [](const std::string& s) { return s.starts_with("Tarife \u203A Consultații\n\nConsultația"); }),
              inputs.end());
    auto stored = db_->with([&](db::Conn& c) { return db::documents::chunks(c, std::vector<std::string>{md}); });
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->front().text.starts_with("Consultația"));

    // The events of one run, in order; the model that indexed each document is recorded.
    const auto p = progress_of(md);
    ASSERT_EQ(p.size(), 4u);
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], (std::array{0.02, 0.1, 0.98, 1.0})[i], 1e-6);
    const auto models = kb_->doc_models();
    EXPECT_EQ(models.at(md), "openai:text-embedding-3-small");
    EXPECT_EQ(models.size(), 3u);
    // The stored copies are private.
    EXPECT_EQ(mode_of(options_.documents), 0700u);
    EXPECT_EQ(mode_of(kb_->copy_path(pdf_doc)), 0600u);
}

TEST_F(Service, SeventeenPassagesAreEmbeddedInTwoBatches) {
    start();
    std::string text;
    for (int i = 0; i < 17; ++i) text += "## Secțiunea " + std::to_string(i) + "\n\nTextul secțiunii numărul " + std::to_string(i) + ".\n\n";
    const auto made = kb_->create_md("Lung", std::nullopt, text);
    ASSERT_TRUE(made);
    const auto d = settled(made->id);
    EXPECT_EQ(d.status, DocStatus::indexed);
    EXPECT_EQ(d.chunk_count, 17u);
    EXPECT_EQ(embedding_requests(), 2u);
    const auto p = progress_of(made->id);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_NEAR(p[2], 0.1 + 16 * 0.88 / 17, 1e-6);
    EXPECT_NEAR(p[3], 0.98, 1e-6);
    EXPECT_EQ(p[4], 1.0);
    const auto last = events("knowledge:progress").back().payload;
    EXPECT_EQ(last["status"], "indexed");
    EXPECT_EQ(last["chunks_done"], 17);
    EXPECT_TRUE(last["error"].is_null());
}

// A save made while the older text is being embedded wins: the older run writes nothing and
// announces nothing, and the document ends indexed from the new text.
TEST_F(Service, ASaveDuringIndexingDropsTheOlderRun) {
    start();
    close_gate();
    const auto made = kb_->create_md("Fructe", std::nullopt, "Vindem mere ionatan din livada proprie.");
    ASSERT_TRUE(made);
    ASSERT_TRUE(eventually([&] { return embedding_requests() == 1; }));
    ASSERT_TRUE(kb_->save_md(made->id, "Vindem pere williams din livada proprie.", false));
    open_gate();
    const auto d = settled(made->id);
    EXPECT_EQ(d.status, DocStatus::indexed);
    auto stored = db_->with([&](db::Conn& c) { return db::documents::chunks(c, std::vector<std::string>{made->id}); });
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_NE(stored->front().text.find("pere"), std::string::npos);
    std::size_t indexed = 0;
    for (const auto& e : events("knowledge:progress")) indexed += e.payload["status"] == "indexed";
    EXPECT_EQ(indexed, 1u);
}

TEST_F(Service, SearchRefusesAndLeavesOutWhatItMust) {
    start();
    const auto folder = kb_->folder_create("Arhivă", std::nullopt);
    ASSERT_TRUE(folder);
    const std::string md = add(write_file("tarife.md", kTariffs));
    const std::string old = add(write_file("vechi.md", "# Vechi\n\nConsultația de cardiologie costa 100 de lei."), folder->id);
    settled(md);
    settled(old);

    auto blank = run(kb_->search("   ", std::nullopt, 5));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(blank.error().message, "Write a question.");

    EXPECT_EQ(search("cardiologie", std::nullopt, 0).size(), 1u);  // a limit of 0 gives one
    EXPECT_EQ(search("cardiologie", std::vector<std::string>{}).size(), 0u);  // no documents: nothing
    EXPECT_EQ(search("cardiologie", std::vector<std::string>{"nope"}).size(), 0u);
    auto only = search("cardiologie", std::vector<std::string>{old});
    ASSERT_FALSE(only.empty());
    for (const auto& h : only) EXPECT_EQ(h.doc_id, old);

    auto ids = [&](const std::vector<models::SearchHit>& hits) {
        std::set<std::string> out;
        for (const auto& h : hits) out.insert(h.doc_id);
        return out;
    };
    EXPECT_EQ(ids(search("cardiologie")), (std::set<std::string>{md, old}));
    // A switched-off folder, a trashed document, a document indexed by another model: left out.
    ASSERT_TRUE(kb_->update({models::KnowledgeNodeKind::folder, folder->id}, dk::KnowledgeNodePatch{.active = false}));
    EXPECT_EQ(ids(search("cardiologie")), (std::set<std::string>{md}));
    ASSERT_TRUE(kb_->update({models::KnowledgeNodeKind::folder, folder->id}, dk::KnowledgeNodePatch{.active = true}));
    ASSERT_TRUE(kb_->trash({{models::KnowledgeNodeKind::doc, md}}, dk::FolderDeleteMode::all));
    EXPECT_EQ(ids(search("cardiologie")), (std::set<std::string>{old}));
    kb_->set_doc_model(old, std::string("ollama:bge-m3"));
    EXPECT_TRUE(search("cardiologie").empty());

    // Without any model: the no-model error, before the question is even looked at.
    ASSERT_TRUE(vault_->remove(secrets::provider_account("openai")));
    for (const char* q : {"cardiologie", " "}) {
        auto none = run(kb_->search(q, std::nullopt, 5));
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().code, ErrorCode::provider);
        EXPECT_TRUE(none.error().message.starts_with("There's no model for document search.")) << none.error().message;
    }
}

TEST_F(Service, TrashHidesRestoreBringsBackAndPurgeDeletesForGood) {
    start();
    const auto folder = kb_->folder_create("Contracte", std::nullopt);
    ASSERT_TRUE(folder);
    const std::string a = add(write_file("a.md", "# A\n\nContractul de mentenanță se reînnoiește anual."), folder->id);
    const std::string b = add(write_file("b.md", "# B\n\nFactura de mentenanță se plătește lunar."));
    settled(a);
    settled(b);
    const auto a_doc = doc(a);

    ASSERT_TRUE(kb_->trash({{models::KnowledgeNodeKind::folder, folder->id}}, dk::FolderDeleteMode::all));
    auto hits = search("mentenanță");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_id, b);
    auto items = run(kb_->trash_list());
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].documents, 1u);

    ASSERT_TRUE(kb_->restore({{models::KnowledgeNodeKind::folder, folder->id}}));
    EXPECT_EQ(search("mentenanță").size(), 2u);

    // Purged: the row, the passages, the file and the model entry go; searches stop seeing it.
    ASSERT_TRUE(kb_->trash({{models::KnowledgeNodeKind::doc, a}}, dk::FolderDeleteMode::all));
    ASSERT_TRUE(run(kb_->purge({{models::KnowledgeNodeKind::doc, a}})));
    EXPECT_FALSE(std::filesystem::exists(kb_->copy_path(a_doc)));
    EXPECT_EQ(kb_->doc_models().count(a), 0u);
    EXPECT_EQ(search("contractul de mentenanță").size(), 1u);
    auto purging_live = run(kb_->purge({{models::KnowledgeNodeKind::doc, b}}));
    ASSERT_FALSE(purging_live);
    EXPECT_EQ(purging_live.error().code, ErrorCode::invalid_input);

    // Thirty days after it went to the trash an entry goes by itself, not a millisecond before.
    ASSERT_TRUE(kb_->trash({{models::KnowledgeNodeKind::doc, b}}, dk::FolderDeleteMode::all));
    const auto stamp = *doc(b).deleted_at;
    now_ = stamp + dk::PURGE_AFTER_MS - 1;
    EXPECT_EQ(run(kb_->purge_expired()).value_or(99), 0u);
    now_ = stamp + dk::PURGE_AFTER_MS;
    EXPECT_EQ(run(kb_->purge_expired()).value_or(99), 1u);
    EXPECT_FALSE(db_->with([&](db::Conn& c) { return db::documents::get(c, b); }));
}

TEST_F(Service, MarkdownSavesKeepVersionsAndAVersionComesBack) {
    start();
    std::int64_t t = 1'700'000'000'000;
    now_ = t;
    const auto made = kb_->create_md("  ", std::nullopt, "Prima variantă: livrare în 3 zile.");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name, "New document");
    const std::string id = made->id;
    auto versions = [&] {
        auto v = db_->with([&](db::Conn& c) { return dk::versions(c, id); });
        EXPECT_TRUE(v);
        std::vector<std::string> out;
        for (const auto& x : *v) out.push_back(x.preview);
        return out;
    };
    EXPECT_TRUE(versions().empty());  // creation keeps no version

    ASSERT_TRUE(kb_->save_md(id, "A doua variantă: livrare în 2 zile.", false));  // first change: kept
    now_ = t += 60'000;
    ASSERT_TRUE(kb_->save_md(id, "A treia variantă: livrare a doua zi.", false));  // within ten minutes
    EXPECT_EQ(versions(), (std::vector<std::string>{"Prima variantă: livrare în 3 zile."}));
    now_ = t += 600'000;
    ASSERT_TRUE(kb_->save_md(id, "A patra variantă: livrare în aceeași zi.", false));
    EXPECT_EQ(versions().size(), 2u);
    const auto unchanged = kb_->save_md(id, "A patra variantă: livrare în aceeași zi.", false);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(versions().size(), 2u);  // same text, automatic: nothing at all
    ASSERT_TRUE(kb_->save_md(id, "A patra variantă: livrare în aceeași zi.", true));
    ASSERT_TRUE(kb_->save_md(id, "A patra variantă: livrare în aceeași zi.", true));
    EXPECT_EQ(versions().size(), 3u);  // a manual save keeps the current text once

    // The file is replaced whole, private, with no part file left behind.
    const auto path = kb_->copy_path(doc(id));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(vortell::test::part_files(path.parent_path()).empty());

    // Restoring the first version: the current text becomes a version, the file holds the old text
    // and the document is indexed again from it.
    auto all = db_->with([&](db::Conn& c) { return dk::versions(c, id); });
    ASSERT_TRUE(all);
    const std::string first = all->back().id;
    settled(id);
    close_gate();  // the new run waits at its embeddings: the answer shows the document before it
    const auto restored = kb_->restore_version(first);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_NE(restored->status, DocStatus::indexed);
    EXPECT_FALSE(restored->error);
    open_gate();
    EXPECT_EQ(kb_->md_text(*restored), "Prima variantă: livrare în 3 zile.");
    EXPECT_EQ(versions().front(), "A patra variantă: livrare în aceeași zi.");
    EXPECT_EQ(settled(id).status, DocStatus::indexed);
    auto hits = search("livrare 3 zile", std::vector<std::string>{id});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].text, "Prima variantă: livrare în 3 zile.");

    // Refusals: not Markdown, in the trash, too large; an unknown version.
    const std::string pdf = add(documents() / "tree.pdf");
    EXPECT_EQ(kb_->save_md(pdf, "x", true).error().message,
              "Only Markdown documents can be edited. Use “Convert to editable document”.");
    EXPECT_EQ(kb_->save_md(id, std::string(kMaxMarkdownBytes + 1, 'a'), true).error().message,
              "The document is too large (over 5 MB).");
    ASSERT_TRUE(kb_->trash({{models::KnowledgeNodeKind::doc, id}}, dk::FolderDeleteMode::all));
    EXPECT_EQ(kb_->restore_version(first).error().message, "The document is in the Trash. Restore it to edit it.");
    EXPECT_EQ(kb_->restore_version("nope").error().code, ErrorCode::not_found);
    settled(pdf);
}

TEST_F(Service, ConversionMakesAnEditableCopyWithTheSameSettings) {
    start();
    const auto folder = kb_->folder_create("Acte", std::nullopt);
    ASSERT_TRUE(folder);
    const std::string docx = add(documents() / "tree.docx", folder->id);
    settled(docx);
    ASSERT_TRUE(kb_->update({models::KnowledgeNodeKind::doc, docx},
                            dk::KnowledgeNodePatch{.description = "Garanții", .tags = std::vector<std::string>{"acte"}}));
    auto content = run(kb_->content(docx));
    ASSERT_TRUE(content) << content.error();
    EXPECT_FALSE(content->editable);
    EXPECT_EQ(content->text,
              "Garanția pentru lucrări este de doi ani de la montaj.\n\nReclamațiile se trimit în scris la adresa firmei.");
    auto made = run(kb_->convert_md(docx));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->name, "tree");
    EXPECT_EQ(made->kind, models::DocKind::md);
    EXPECT_EQ(made->folder_id, folder->id);
    EXPECT_EQ(made->description, "Garanții");
    EXPECT_EQ(made->tags, std::vector<std::string>{"acte"});
    EXPECT_EQ(run(kb_->convert_md(made->id)).error().message, "The document is already editable.");
    auto md_content = run(kb_->content(made->id));
    ASSERT_TRUE(md_content);
    EXPECT_TRUE(md_content->editable);
    EXPECT_EQ(md_content->text, content->text);
    settled(made->id);
}

TEST_F(Service, IntakeChecksEveryPathBeforeWritingAnything) {
    start();
    const auto md = write_file("a.md", "# A\n\nText.");
    auto refused = [&](std::vector<std::string> paths) {
        auto r = run(kb_->add_files(std::move(paths), std::nullopt));
        EXPECT_FALSE(r);
        return r ? AppError{} : r.error();
    };
    EXPECT_EQ(refused({md.string(), md.string(), (md.parent_path() / "sheet.xlsx").string()}).message,
              "“sheet.xlsx” has an unsupported type. We accept PDF, DOCX, TXT, CSV and Markdown.");
    auto missing = refused({(md.parent_path() / "gone.md").string()});
    EXPECT_EQ(missing.code, ErrorCode::not_found);
    EXPECT_EQ(missing.message, "The file “gone.md” doesn't exist.");
    std::filesystem::create_directories(md.parent_path() / "folder.pdf");
    EXPECT_EQ(refused({(md.parent_path() / "folder.pdf").string()}).message, "“folder.pdf” isn't a file.");
    EXPECT_EQ(refused({}).message, "Choose at least one file.");
    auto docs = db_->with([](db::Conn& c) { return db::documents::list_all(c); });
    ASSERT_TRUE(docs);
    EXPECT_TRUE(docs->empty());

    // Too large: a document in error, nothing copied; the same file twice: two documents.
    const auto big = md.parent_path() / "big.TXT";
    { std::ofstream(big, std::ios::binary); }
    std::filesystem::resize_file(big, kMaxFileBytes + 1);
    std::vector<std::string> paths{big.string(), md.string(), md.string()};
    auto added = run(kb_->add_files(paths, std::nullopt));
    ASSERT_TRUE(added) << added.error();
    ASSERT_EQ(added->size(), 3u);
    EXPECT_EQ((*added)[0].status, DocStatus::error);
    EXPECT_EQ((*added)[0].error, "The file is 50.1 MB; the limit is 50 MB.");
    EXPECT_EQ((*added)[0].kind, models::DocKind::txt);
    EXPECT_FALSE(std::filesystem::exists(kb_->copy_path((*added)[0])));
    EXPECT_NE((*added)[1].id, (*added)[2].id);
    settled((*added)[1].id);
    settled((*added)[2].id);

    // Addresses.
    auto url = kb_->add_url("  " + openai_->base_url() + "/pagina  ", std::nullopt);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->name, openai_->base_url() + "/pagina");
    EXPECT_EQ(url->source, url->name);
    const auto page = settled(url->id);
    EXPECT_EQ(page.status, DocStatus::error);
    EXPECT_EQ(page.error, "The page responded with error 404.");
    for (const char* bad : {"ftp://example.org", "HTTPS://example.org", "https://", "https:///x", "https://a b.ro", "example.org"}) {
        auto r = kb_->add_url(bad, std::nullopt);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "The address must start with http:// or https://.") << bad;
    }
    const auto folder = kb_->folder_create("Dosar", std::nullopt);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(kb_->trash({{models::KnowledgeNodeKind::folder, folder->id}}, dk::FolderDeleteMode::all));
    auto into_trash = run(kb_->add_files({}, folder->id));
    ASSERT_FALSE(into_trash);
    EXPECT_EQ(into_trash.error().message, "The folder “Dosar” is in the Trash.");

    // Megabytes in each language's own form, rounded up: a byte past the 50 MB limit reads above it.
    for (const auto& [lang, text] : {std::pair{i18n::UiLanguage::en, "60.0"}, std::pair{i18n::UiLanguage::ro, "60,0"},
                                     std::pair{i18n::UiLanguage::it, "60,0"}, std::pair{i18n::UiLanguage::es, "60,0"}}) {
        i18n::ScopedLanguage l(lang);
        EXPECT_EQ(mb(62'914'560), text);
        EXPECT_EQ(mb(52'428'801), lang == i18n::UiLanguage::en ? "50.1" : "50,1");
        EXPECT_EQ(mb(52'428'800), lang == i18n::UiLanguage::en ? "50.0" : "50,0");
    }
    EXPECT_EQ(kind_for("x.Markdown"), models::DocKind::md);
    EXPECT_EQ(kind_for("x.tsv"), models::DocKind::csv);
    EXPECT_EQ(kind_for("x.tar.gz"), std::nullopt);
    EXPECT_EQ(kind_for(".md"), std::nullopt);
}

std::string repeated(std::string_view piece, int n) {
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Hostile web pages through the real extraction (the page reader, a process of its own): lists
// and tables nested tens of thousands deep are read, their text kept; a page the parser would
// chew on for minutes (one tag with 160,000 attributes) fails at the reader's time limit and the
// worker goes on; and a failed page stays failed: the next start's check does not queue it again.
// The limit here is the reader's CPU, lowered to 2 s (the deep pages take under half a second of
// it; the slow one over a minute), which a busy machine cannot make either of them reach sooner;
// the wall-clock limit stays as it is. (The reader runs at the blocking pool's low priority: on
// two CPUs that busy programs share, its 2 s of CPU may take a minute or more.)
TEST_F(Service, HostilePagesCostOnlyTheirOwnExtraction) {
    options_.extract.html.cpu = std::chrono::seconds(2);
    start();
    std::string attributes;
    for (int i = 0; i < 160'000; ++i) attributes += " a" + std::to_string(i);
    struct Page {
        std::string path;
        std::string html;
        std::optional<std::string> text;  // none: the page fails
    } pages[] = {
        {"/liste", repeated("<ul><li>", 60'000) + "Textul de la capătul listelor.", "Textul de la capătul listelor."},
        {"/tabele", repeated("<table><tr><td>", 30'000) + "Textul din celula cea mai adâncă.",
         "Textul din celula cea mai adâncă."},
        {"/lenta", "<p" + attributes + ">Pagina lentă.</p>", std::nullopt},
    };
    std::vector<std::string> ids;
    for (const auto& p : pages) {
        auto added = kb_->add_url(serve_page(p.path, p.html), std::nullopt);
        ASSERT_TRUE(added) << added.error();
        ids.push_back(added->id);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(pages[i].path);
        // The reader's 2 s of CPU at the pool's priority: awaited longer than other work.
        const auto d = settled(ids[i], pages[i].text ? vortell::test::kEventually : 4 * vortell::test::kEventually);
        if (pages[i].text) {
            EXPECT_EQ(d.status, DocStatus::indexed) << d.error.value_or("");
            const auto text = run(kb_->extracted_text(d));
            ASSERT_TRUE(text) << text.error();
            EXPECT_NE(text->find(*pages[i].text), std::string::npos);
        } else {
            EXPECT_EQ(d.status, DocStatus::error);
            EXPECT_EQ(d.error, "The page's structure is too complex to read (elements nested too deeply, or reading "
                               "it took too long).");
        }
    }

    // The next start's check leaves the failed page alone: a page queued after the check is the
    // next one indexed, and the slow page was downloaded once.
    run(kb_->ensure_consistent());
    auto marker = kb_->add_url(serve_page("/simpla", "<p>O pagină simplă.</p>"), std::nullopt);
    ASSERT_TRUE(marker);
    EXPECT_EQ(settled(marker->id).status, DocStatus::indexed);
    std::size_t slow_downloads = 0;
    for (const auto& r : openai_->requests()) slow_downloads += r.target == "/lenta";
    EXPECT_EQ(slow_downloads, 1u);
    EXPECT_EQ(doc(ids[2]).status, DocStatus::error);
}

// A page that sends its body a byte at a time past the time limit timed out, and says so; the next
// start's check (and an import's) leaves it alone instead of downloading it again every time.
TEST_F(Service, APageThatTimesOutSaysSoAndIsNotFetchedAtEveryStart) {
    options_.fetch.time_limit = std::chrono::milliseconds(700);
    start();
    auto added = kb_->add_url(openai_->base_url() + "/trickle", std::nullopt);
    ASSERT_TRUE(added) << added.error();
    const auto d = settled(added->id);
    EXPECT_EQ(d.status, DocStatus::error);
    EXPECT_EQ(d.error, "The page download timed out: it didn't finish within 30 seconds.");
    EXPECT_EQ(kb_->doc_models().count(added->id), 1u);

    run(kb_->ensure_consistent());
    kb_->after_import();
    auto marker = kb_->add_url(serve_page("/simpla", "<p>O pagină simplă.</p>"), std::nullopt);
    ASSERT_TRUE(marker);
    EXPECT_EQ(settled(marker->id).status, DocStatus::indexed);
    std::size_t downloads = 0;
    for (const auto& r : openai_->requests()) downloads += r.target == "/trickle";
    EXPECT_EQ(downloads, 1u);
    // Re-indexing by hand tries again.
    ASSERT_TRUE(kb_->reindex(added->id));
    EXPECT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& r : openai_->requests()) n += r.target == "/trickle";
        return n == 2 && doc(added->id).status == DocStatus::error;
    }));
}

TEST_F(Service, AFailureIsReadInTheLanguageOfWhoeverReadsIt) {
    start();
    auto added = kb_->add_url(openai_->base_url() + "/missing", std::nullopt);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(settled(added->id).error, "The page responded with error 404.");
    const auto event = events("knowledge:progress").back().payload;
    EXPECT_EQ(event["error"], "The page responded with error 404.");  // what the window was told then
    {
        i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        EXPECT_EQ(doc(added->id).error, "Pagina a răspuns cu eroarea 404.");
        i18n::ScopedLanguage es(i18n::UiLanguage::es);
        EXPECT_EQ(doc(added->id).error, "La página respondió con el error 404.");
    }
    // The row holds the sentences themselves: a backup, which copies the row, carries them.
    const auto raw = db_->with([&](db::Conn& c) {
        return c.query_opt("SELECT error FROM documents WHERE id = ?1", [](const db::Row& r) { return r.text(0); },
                           added->id);
    });
    ASSERT_TRUE(raw && *raw);
    for (const char* sentence : {"The page responded with error 404.", "Pagina a răspuns cu eroarea 404.",
                                 "La pagina ha risposto con l'errore 404."}) {
        EXPECT_NE((*raw)->find(sentence), std::string::npos) << **raw;
    }
    // An error stored before keeps its text in every language.
    ASSERT_TRUE(db_->with([&](db::Conn& c) {
        return db::documents::set_status(c, added->id, DocStatus::error, 0.0f, std::string("Old English text."));
    }));
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(doc(added->id).error, "Old English text.");
}

// No model anywhere, then an Ollama server that gains one without a word to the application (the
// owner ran "ollama pull"): the model watch finds it and the documents that waited are indexed.
TEST_F(Service, DocumentsThatWaitForAModelAreIndexedWhenOneComesUnannounced) {
    std::atomic<bool> pulled{false};
    FakeServer ollama([&](const RecordedRequest& r) {
        if (r.target == "/api/version") return Reply::json(200, R"({"version": "0.5.7"})");
        if (r.target == "/api/tags") {
            return Reply::json(200, pulled ? R"({"models": [{"name": "nomic-embed-text:latest", "details": {"family": "nomic-bert"}}]})"
                                           : R"({"models": [{"name": "llama3.2:latest", "details": {"family": "llama"}}]})");
        }
        if (r.target == "/api/embed") {
            const json::Value body = json::parse(r.body).value_or(json::Value::object());
            json::Value vectors = json::Value::array();
            for (const auto& text : body.value("input", json::Value::array())) vectors.push_back(fake_vector(text.get<std::string>()));
            return Reply::json(200, json::Value{{"embeddings", vectors}}.dump());
        }
        return Reply::json(404, "{}");
    });
    auto tags_asked = [&] {
        std::size_t n = 0;
        for (const auto& r : ollama.requests()) n += r.target == "/api/tags";
        return n;
    };
    ASSERT_TRUE(vault_->remove(secrets::provider_account("openai")));
    auto base_env = options_.provider_env;
    options_.provider_env = [base_env, endpoint = ollama.base_url() + "/v1"]() {
        auto env = base_env();
        env->local_llm_endpoint = endpoint;
        return env;
    };
    runtime::ManualClock clock;
    options_.clock = &clock;
    options_.model_watch = std::chrono::seconds(30);
    start();
    const auto md = kb_->create_md("Program", std::nullopt, "Cabinetul este deschis de luni până vineri.");
    const auto page = kb_->add_url(serve_page("/program", "<p>Deschis de luni până vineri.</p>"), std::nullopt);
    ASSERT_TRUE(md && page);
    EXPECT_EQ(settled(md->id).error, no_model_error().message);
    EXPECT_EQ(settled(page->id).error, no_model_error().message);

    // The watch looks once per interval; a look that finds no model keeps waiting.
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    const auto before = tags_asked();
    clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(eventually([&] { return tags_asked() > before && clock.pending() == 1; }));
    EXPECT_EQ(doc(md->id).status, DocStatus::error);

    pulled = true;
    clock.advance(std::chrono::seconds(30));
    // A document's row says it is indexed just before its model is recorded: both are awaited.
    EXPECT_TRUE(eventually([&] {
        const auto models = kb_->doc_models();
        return doc(md->id).status == DocStatus::indexed && doc(page->id).status == DocStatus::indexed &&
               models.contains(md->id) && models.contains(page->id);
    }));
    EXPECT_EQ(kb_->doc_models()[md->id], "ollama:nomic-embed-text");
    // Nothing waits any more: the watch has ended.
    EXPECT_TRUE(eventually([&] { return clock.pending() == 0; }));
}

// A document indexed before the passage limit (or over a lowered one) is indexed again by the
// next start's check, refused with the limit's message, and leaves the search.
TEST_F(Service, ADocumentOverThePassageLimitLeavesTheSearch) {
    start();
    std::string text;
    for (int i = 0; i < 6; ++i) text += "Paragraful " + std::to_string(i) + " despre mentenanța ascensoarelor. " + repeated("Text lung. ", 20) + "\n\n";
    const std::string id = add(write_file("mare.txt", text));
    ASSERT_EQ(settled(id).status, DocStatus::indexed);
    ASSERT_EQ(doc(id).chunk_count, 6u);
    EXPECT_FALSE(search("mentenanța ascensoarelor").empty());

    DocumentLimits lower;
    lower.passages = 5;
    kb_->test_set_limits(lower);
    run(kb_->ensure_consistent());
    // The status is written first and the loaded index let go right after: wait for both.
    EXPECT_TRUE(eventually([&] { return doc(id).status == DocStatus::error && search("mentenanța ascensoarelor").empty(); }));
    EXPECT_EQ(doc(id).error, "The document would make 6 passages; the limit for one document is 5.");
}

TEST_F(Service, FindsByNameTagOrTextAndCountsTheBase) {
    start();
    auto empty = run(kb_->stats());
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::to_ordered(*empty).dump(),
              R"({"embedding_model":"text-embedding-3-small · OpenAI","chunk_tokens":200,"storage_bytes":0,"documents":0,"chunks":0})");
    std::string long_text(30, 'x');
    long_text += " Programările se fac telefonic. ";
    long_text += std::string(100, 'y');
    const auto note = kb_->create_md("Notițe", std::nullopt, long_text);
    const auto named = kb_->create_md("Programări online", std::nullopt, "Nimic aici.");
    ASSERT_TRUE(note && named);
    settled(note->id);
    settled(named->id);
    auto hits = run(kb_->find("  PROGRAMARI "));
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    for (const auto& h : *hits) {
        if (h.doc_id == named->id) {  // a name hit has no snippet
            EXPECT_TRUE(h.in_name);
            EXPECT_FALSE(h.snippet);
        } else {
            EXPECT_FALSE(h.in_name);
            EXPECT_EQ(h.snippet, std::string(30, 'x') + " Programările se fac telefonic. " + std::string(49, 'y') + "…");
        }
    }
    EXPECT_TRUE(run(kb_->find("  \u0301 "))->empty());

    const auto stats = run(kb_->stats());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->documents, 2u);
    EXPECT_EQ(stats->chunks, 2u);
    EXPECT_GT(stats->storage_bytes, 2 * kFakeDims * 4);

    // Re-indexing: pending again, then indexed; refused in the trash.
    close_gate();
    const auto again = kb_->reindex(note->id);
    ASSERT_TRUE(again);
    EXPECT_NE(again->status, DocStatus::indexed);
    open_gate();
    EXPECT_EQ(settled(note->id).status, DocStatus::indexed);
    ASSERT_TRUE(kb_->trash({{models::KnowledgeNodeKind::doc, note->id}}, dk::FolderDeleteMode::all));
    EXPECT_EQ(kb_->reindex(note->id).error().message, "The document is in the Trash. Restore it first.");
}

// A consistency check queues what an interrupted run left, and what another model indexed.
TEST_F(Service, ConsistencyCheckQueuesWhatIsNotIndexedByTheModelInUse) {
    start();
    const auto a = kb_->create_md("A", std::nullopt, "Text despre mere.");
    const auto b = kb_->create_md("B", std::nullopt, "Text despre pere.");
    ASSERT_TRUE(a && b);
    settled(a->id);
    settled(b->id);
    const auto before = embedding_requests();
    run(kb_->ensure_consistent());
    EXPECT_EQ(embedding_requests(), before);  // everything indexed by this model: nothing to do

    kb_->set_doc_model(a->id, std::string("ollama:bge-m3"));
    ASSERT_TRUE(db_->with([&](db::Conn& c) { return db::documents::set_status(c, b->id, DocStatus::processing, 0.5f, std::nullopt); }));
    run(kb_->ensure_consistent());
    EXPECT_TRUE(eventually([&] {
        return doc(b->id).status == DocStatus::indexed && kb_->doc_models().at(a->id) == "openai:text-embedding-3-small";
    }));
    EXPECT_EQ(embedding_requests(), before + 2);

    // After an import the same check runs and the window is told to read the documents again.
    kb_->after_import();
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : events("data:changed")) {
            if (e.payload["entity"] == "documents" && e.payload["id"].is_null()) return true;
        }
        return false;
    }));
}

TEST_F(Service, TheEmbedderFollowsTheChoiceAndWhatIsUsable) {
    FakeServer ollama([](const RecordedRequest& r) {
        if (r.target == "/api/version") return Reply::json(200, R"({"version": "0.5.7"})");
        if (r.target == "/api/tags") {
            return Reply::json(200, R"({"models": [
                {"name": "llama3.2:latest", "details": {"family": "llama", "families": ["llama"]}},
                {"name": "nomic-embed-text:latest", "details": {"family": "nomic-bert", "families": ["nomic-bert"]}},
                {"name": "bge-m3:latest", "details": {"family": "bert", "families": ["bert"]}}]})");
        }
        if (r.target == "/api/embed") {
            const auto n = json::parse(r.body)->at("input").size();
            json::Value vectors = json::Value::array();
            for (std::size_t i = 0; i < n; ++i) vectors.push_back({1.0, 0.0});
            return Reply::json(200, json::Value{{"embeddings", vectors}}.dump());
        }
        return Reply::json(404, "{}");
    });
    auto base_env = options_.provider_env;
    std::string endpoint = ollama.base_url() + "/v1/";
    options_.provider_env = [base_env, &endpoint]() {
        auto env = base_env();
        env->local_llm_endpoint = endpoint;
        return env;
    };
    start();
    auto choose = [&](std::optional<std::string> choice) -> std::string {
        EXPECT_TRUE(db_->with([&](db::Conn& c) { return db::settings::set_raw(c, kEmbeddingChoiceKey, choice); }));
        auto e = run(kb_->embedder());
        return e ? e->key() + " | " + e->label() : "none";
    };
    // Nothing chosen: the first usable, Ollama's bge-m3 before its other embedding models. Keys drop
    // the server's ":latest", as the choice a download from the catalogue stores does.
    EXPECT_EQ(choose(std::nullopt), "ollama:bge-m3 | bge-m3 · Ollama");
    EXPECT_EQ(choose("ollama:nomic-embed-text"), "ollama:nomic-embed-text | nomic-embed-text · Ollama");
    // nomic-embed-text gets its task prefixes; the request names the model as the server lists it.
    auto nomic = run(kb_->embedder());
    ASSERT_TRUE(nomic);
    ASSERT_TRUE(run(nomic->embed({"Orarul", "Prețuri"}, true)));
    ASSERT_TRUE(run(nomic->embed({"Când?"}, false)));
    std::vector<json::Value> bodies;
    for (const auto& r : ollama.requests()) {
        if (r.target == "/api/embed") bodies.push_back(*json::parse(r.body));
    }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["model"], "nomic-embed-text:latest");
    EXPECT_EQ(bodies[0]["input"], (json::Value{"search_document: Orarul", "search_document: Prețuri"}));
    EXPECT_EQ(bodies[1]["input"], (json::Value{"search_query: Când?"}));
    // The local model is not available yet: its choice falls to the first usable.
    EXPECT_EQ(choose(std::string(kLocalE5Key)), "ollama:bge-m3 | bge-m3 · Ollama");
    // A chosen OpenAI model with a key wins without asking Ollama.
    const auto asked = ollama.request_count();
    EXPECT_EQ(choose("openai:text-embedding-3-small"), "openai:text-embedding-3-small | text-embedding-3-small · OpenAI");
    EXPECT_EQ(ollama.request_count(), asked);
    // No Ollama and no key: no model.
    endpoint = "";
    ASSERT_TRUE(vault_->remove(secrets::provider_account("openai")));
    EXPECT_EQ(choose(std::nullopt), "none");
    // The local-models seam, once filled, wins when nothing else is chosen.
    kb_.reset();
    options_.local_embedder = [] { return std::make_shared<LocalStandIn>(); };
    start();
    EXPECT_EQ(choose(std::nullopt), "e5-multilingual-small | Multilingual E5 small · local");

    for (auto [name, family, embedding] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"mxbai-embed-large", "bert", true}, {"all-minilm:l6-v2", "bert", true}, {"qwen3-embedding:0.6b", "qwen3", true},
             {"mistral:7b", "llama", false}, {"granite-embedding", "", true}, {"snowflake-arctic-embed2", "", true},
             {"gemma3", "gemma3", false}, {"custom-encoder", "xlm-roberta", true}}) {
        EXPECT_EQ((ollama::OllamaModel{name, family, {}}.is_embedding()), embedding) << name;
    }
}

}  // namespace
}  // namespace vortell::knowledge::testing
