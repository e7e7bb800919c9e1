// Document intake: files from the computer and web pages by address.
#include <fmt/format.h>

#include "core/i18n.h"
#include "core/path_text.h"
#include "core/regular_file.h"
#include "core/utf8.h"
#include "core/util.h"
#include "db/documents.h"
#include "knowledge/files_impl.h"
#include "knowledge/service.h"
#include "knowledge/texts_impl.h"
#include "platform/runtime/blocking.h"

namespace vortell::knowledge {

namespace asio = boost::asio;
using models::DocKind;

namespace {

std::string_view extension_of(DocKind kind) {
    switch (kind) {
        case DocKind::pdf: return "pdf";
        case DocKind::docx: return "docx";
        case DocKind::txt: return "txt";
        case DocKind::csv: return "csv";
        case DocKind::md: return "md";
        case DocKind::url: return "html";
    }
    return "bin";
}

// The last component of the path, or the whole path when it has none.
std::string display_name(const std::filesystem::path& path) {
    const auto name = path.filename();
    return util::utf8_lossy(name.empty() ? path.string() : name.string());
}

struct Validated {
    std::filesystem::path path;
    std::string name;
    DocKind kind;
    std::uint64_t size_bytes;
};

}  // namespace

std::optional<DocKind> kind_for(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string ext = util::lower_ascii(util::utf8_lossy(name.substr(dot + 1)));
    if (ext == "pdf") return DocKind::pdf;
    if (ext == "docx") return DocKind::docx;
    if (ext == "txt" || ext == "text") return DocKind::txt;
    if (ext == "csv" || ext == "tsv") return DocKind::csv;
    if (ext == "md" || ext == "markdown") return DocKind::md;
    return std::nullopt;
}

std::filesystem::path copy_path(const std::filesystem::path& documents, const models::Document& doc) {
    return documents / fmt::format("{}.{}", doc.id, extension_of(doc.kind));
}

Result<void> KnowledgeService::live_folder(std::string_view id) {
    return db_->with([&](db::Conn& c) -> Result<void> {
        VT_TRY(db::knowledge::live_folder(c, id));
        return {};
    });
}

asio::awaitable<Result<std::vector<models::Document>>> KnowledgeService::add_files(std::vector<std::string> paths,
                                                                                   std::optional<std::string> folder_id) {
    if (folder_id) VT_CO_CHECK(live_folder(*folder_id));
    if (paths.empty()) co_return vortell::fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(texts::kChooseFile)));

    // Every path is checked before anything is written: a refused batch leaves nothing behind.
    std::vector<Validated> accepted;
    for (const auto& text : paths) {
        const std::filesystem::path path(text);
        const std::string name = display_name(path);
        const auto kind = kind_for(path);
        if (!kind) co_return vortell::fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(texts::kUnsupportedType, name)));
        // Looked at as the copy will open it: a file of /proc named "x.txt" by a link is no
        // document (the application's own environment, the kernel's messages), whatever it says.
        const auto size = regular_file::look(path);
        if (!size && size.error().fault == regular_file::Fault::kernel) co_return vortell::fail(regular_file::kernel_file(path));
        if (!size && size.error().fault == regular_file::Fault::not_regular)
            co_return vortell::fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(texts::kNotAFile, name)));
        if (!size) co_return vortell::fail(AppError::not_found(i18n::Phrase(texts::kFileSubject, name)));
        accepted.push_back(Validated{path, name, *kind, *size});
    }
    VT_CO_CHECK(files::make_private_dir(documents_));

    std::vector<models::Document> out;
    for (const auto& file : accepted) {
        // The source in the form the file dialogs hand over (core/path_text.h): a name that is not
        // UTF-8 comes back to the page as it went, and names the file that was added.
        auto inserted = db_->with([&](db::Conn& c) {
            return db::documents::insert_in(c, file.name, file.kind, path_text::text(file.path.native()),
                                            file.size_bytes, folder_id);
        });
        if (!inserted) co_return vortell::fail(std::move(inserted).error());
        const models::Document doc = std::move(*inserted);
        // The size the file system reports decides only whether a copy is tried: the copy
        // itself stops at the limit, whatever it was told (see `files::copy_atomic`).
        const i18n::Phrase too_large(texts::kFileTooLarge, mb(std::max(file.size_bytes, kMaxFileBytes + 1)), 50);
        if (file.size_bytes <= kMaxFileBytes) {
            auto work = [source = file.path, target = copy_path(doc), data = db_->folder()] {
                return files::copy_atomic(source, target, kMaxFileBytes, data);
            };
            auto copied = co_await runtime::spawn_blocking(*options_.blocking, std::move(work));
            if (copied && *copied && **copied == files::Copied::whole) {
                enqueue(doc.id);
            } else if (copied && *copied) {
                fail(doc.id, too_large, std::nullopt);
            } else {
                const i18n::Phrase why = copied ? copied->error().said() : i18n::Phrase::verbatim(copied.error().message);
                fail(doc.id, i18n::Phrase(texts::kCopyFailed, why), std::nullopt);
            }
        } else {
            fail(doc.id, too_large, std::nullopt);
        }
        auto back = db_->with([&](db::Conn& c) { return db::documents::get(c, doc.id); });
        if (!back) co_return vortell::fail(std::move(back).error());
        out.push_back(std::move(*back));
    }
    documents_changed(std::nullopt);
    co_return out;
}

Result<models::Document> KnowledgeService::add_url(std::string url, std::optional<std::string> folder_id) {
    if (folder_id) VT_CHECK(live_folder(*folder_id));
    const std::string address(util::trim(url));
    std::string_view rest;
    if (address.starts_with("https://")) {
        rest = std::string_view(address).substr(8);
    } else if (address.starts_with("http://")) {
        rest = std::string_view(address).substr(7);
    } else {
        return vortell::fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(texts::kBadAddress)));
    }
    if (rest.empty() || rest.front() == '/' || utf8::contains_white_space(rest))
        return vortell::fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(texts::kBadAddress)));
    auto doc = VT_TRY(db_->with([&](db::Conn& c) {
        return db::documents::insert_in(c, address, DocKind::url, address, std::nullopt, folder_id);
    }));
    enqueue(doc.id);
    documents_changed(doc.id);
    return doc;
}

}  // namespace vortell::knowledge
