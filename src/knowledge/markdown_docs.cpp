// Markdown documents written in the application: create, save (with versions), content,
// conversion of another document, and the restore of a version.
#include <fstream>
#include <sstream>

#include "core/i18n.h"
#include "core/path_text.h"
#include "core/util.h"
#include "db/documents.h"
#include "db/versions.h"
#include "knowledge/files_impl.h"
#include "knowledge/service.h"
#include "knowledge/texts_impl.h"

namespace vortell::knowledge {

namespace asio = boost::asio;
using models::DocKind;

namespace {

// White space alone counts as blank, so convert_md refuses a text made of nothing but newlines.
bool blank(std::string_view s) { return util::trim(s).empty(); }

// The name of a converted copy: a page's address without its scheme and trailing slashes, a
// file's stem, or the document's name.
std::string copy_name(const models::Document& doc) {
    // Both schemes and the closing slashes are stripped in loops, so repeats go too: a source
    // ending in "/a//" gives a name ending in "/a". The result can be empty, in which case
    // create_md puts its default name in place.
    if (doc.kind == DocKind::url) {
        std::string_view s = doc.source;
        while (s.starts_with("https://")) s.remove_prefix(8);
        while (s.starts_with("http://")) s.remove_prefix(7);
        while (s.ends_with("/")) s.remove_suffix(1);
        return std::string(s);
    }
    // A file's source is kept in the dialogs' form (core/path_text.h): its stem is the name's bytes.
    const std::filesystem::path source = path_text::path(doc.source);
    // An empty source, or one that ends in a separator, has no file name to take. Otherwise just
    // the last extension goes: "report.final.pdf" becomes "report.final".
    if (source.filename().empty()) return doc.name;
    return util::utf8_lossy(source.stem().string());
}

}  // namespace

// A copy that can't be opened gives an empty string, the same as an empty document. For an empty
// file the stream insertion sets failbit on `s`, which doesn't matter because just its string is
// read.
std::string KnowledgeService::md_text(const models::Document& doc) const {
    std::ifstream in(copy_path(doc), std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return {};
    return decode_text(std::move(s).str());
}

// The directory is made first so that the write has a place to land; a failure of either step goes
// back to the caller.
Result<void> KnowledgeService::write_md(const models::Document& doc, std::string_view text) const {
    VT_CHECK(files::make_private_dir(documents_));
    return files::write_atomic(copy_path(doc), text, db_->folder());
}

Result<models::Document> KnowledgeService::create_md(std::string name, std::optional<std::string> folder_id,
                                                     std::string content) {
    // Checked before anything is stored, so a refused folder leaves neither a row nor a file
    // behind.
    if (folder_id) VT_CHECK(live_folder(*folder_id));
    std::string trimmed(util::trim(name));
    if (trimmed.empty()) trimmed = texts::kNewDocument.str();
    // The limit counts bytes, not characters, and a text of exactly kMaxMarkdownBytes passes.
    if (content.size() > kMaxMarkdownBytes) return vortell::fail(AppError::invalid(texts::kTooLarge.str()));
    // The row comes before the file because the file's path is worked out from the stored record.
    auto doc = VT_TRY(db_->with([&](db::Conn& c) {
        return db::documents::insert_in(c, trimmed, DocKind::md, "", content.size(), folder_id);
    }));
    // Without its file the new row would be a document with no content, so it is deleted again.
    // The result of that deletion is dropped, and the caller gets the write error.
    if (auto written = write_md(doc, content); !written) {
        (void)db_->with([&](db::Conn& c) { return db::documents::delete_document(c, doc.id); });
        return vortell::fail(std::move(written).error());
    }
    // Queued once both the row and the file exist.
    enqueue(doc.id);
    documents_changed(doc.id);
    return db_->with([&](db::Conn& c) { return db::documents::get(c, doc.id); });
}

Result<models::Document> KnowledgeService::save_md(const std::string& id, std::string content, bool manual) {
    // Held to the end, so that two saves can't both read the same old text and then overwrite each
    // other. restore_version takes this lock through its call here.
    std::lock_guard save(save_mu_);
    auto doc = VT_TRY(db_->with([&](db::Conn& c) { return db::documents::get(c, id); }));
    if (doc.kind != DocKind::md) return vortell::fail(AppError::invalid(texts::kOnlyMarkdownEditable.str()));
    if (doc.deleted_at) return vortell::fail(AppError::invalid(texts::kInTrashRestoreToEdit.str()));
    if (content.size() > kMaxMarkdownBytes) return vortell::fail(AppError::invalid(texts::kTooLarge.str()));
    const std::string old = md_text(doc);
    // A clock set before 1970 counts as 0.
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);

    // Unchanged text is neither written nor queued again; at most a version is kept, and listeners
    // are told just in that case.
    if (content == old) {
        const bool kept = VT_TRY(db::knowledge_steps::keep_version_on_same(*db_, id, content, manual, now));
        if (kept) documents_changed(id);
        return doc;
    }
    // The old text is stored before the file is replaced. The other way round, a failure here
    // would lose it.
    VT_TRY(db::knowledge_steps::keep_version_on_change(*db_, id, old, manual, now));
    VT_CHECK(write_md(doc, content));
    bump_generation(id);
    VT_CHECK(db_->with([&](db::Conn& c) { return db::documents::mark_saved(c, id, content.size()); }));
    enqueue(id);
    documents_changed(id);
    return db_->with([&](db::Conn& c) { return db::documents::get(c, id); });
}

// The id is taken by value because the coroutine can be suspended after the caller's string is
// gone.
asio::awaitable<Result<DocContent>> KnowledgeService::content(std::string id) {
    auto doc = db_->with([&](db::Conn& c) { return db::documents::get(c, id); });
    if (!doc) co_return vortell::fail(std::move(doc).error());
    DocContent out;
    if (doc->kind == DocKind::md) {
        out.text = md_text(*doc);
        // Set for Markdown alone, matching the kinds save_md accepts.
        out.editable = true;
    } else {
        auto text = co_await extracted_text(*doc);
        if (!text) co_return vortell::fail(std::move(text).error());
        out.text = std::move(*text);
    }
    // Moved last, since both branches above still read the record.
    out.doc = std::move(*doc);
    co_return out;
}

// The source document stays as it is. The copy is made by create_md, so its size limit, folder
// check and default name hold here as well.
asio::awaitable<Result<models::Document>> KnowledgeService::convert_md(std::string id) {
    auto doc = db_->with([&](db::Conn& c) { return db::documents::get(c, id); });
    if (!doc) co_return vortell::fail(std::move(doc).error());
    if (doc->kind == DocKind::md) co_return vortell::fail(AppError::invalid(texts::kAlreadyEditable.str()));
    auto text = co_await extracted_text(*doc);
    if (!text) co_return vortell::fail(std::move(text).error());
    if (blank(*text)) co_return vortell::fail(AppError::invalid(texts::kNoText.str()));
    auto made = create_md(copy_name(*doc), doc->folder_id, std::move(*text));
    if (!made) co_return vortell::fail(std::move(made).error());
    VT_CO_CHECK(db::knowledge_steps::copy_doc_settings(*db_, doc->id, made->id));
    // create_md already announced the copy, but before its settings were there, so it is announced
    // again.
    documents_changed(made->id);
    agents_changed();
    co_return db_->with([&](db::Conn& c) { return db::documents::get(c, made->id); });
}

// Going through save_md means a document in the trash is refused, and the text being replaced is
// handed to the version step first.
Result<models::Document> KnowledgeService::restore_version(const std::string& version_id) {
    auto [doc_id, text] = VT_TRY(db_->with([&](db::Conn& c) { return db::knowledge::version_content(c, version_id); }));
    return save_md(doc_id, std::move(text), true);
}

}  // namespace vortell::knowledge
