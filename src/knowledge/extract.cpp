// Dispatch by kind and the final pass of every extraction.
#include "knowledge/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/decimal_text.h"
#include "core/i18n.h"
#include "core/regular_file.h"
#include "core/util.h"
#include "knowledge/kinds_impl.h"
#include "knowledge/texts_impl.h"

namespace vortell::knowledge {

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // Reads `errno` at the moment it is called, so nothing that may change `errno` can run between
    // the failure and this call.
    auto os_error = [] {
        return fail(ErrorCode::io, i18n::Phrase(texts::kFileUnreadable, std::system_category().message(errno)));
    };
    // The document's own copy: anything but a regular file in its place is damage, read as such
    // (a pipe would hold the extraction's thread for ever).
    auto opened = regular_file::open_read(path);
    if (!opened) {
        // A refusal has its own wording for what stands in the file's place; without one, the
        // system error below is reported.
        if (auto refused = regular_file::refusal(path, opened.error())) {
            return fail(ErrorCode::io, i18n::Phrase(texts::kFileUnreadable, refused->said()));
        }
    }
    if (!opened) {
        // Puts the saved error code back where `os_error` looks for it.
        errno = opened.error().err;
        return os_error();
    }
    // The descriptor now belongs to this function, which is why the returns below close it by
    // hand.
    const int fd = opened->release();
    std::string bytes;
    // Only a reservation: the loop reads until end of file, whatever size was reported at opening.
    bytes.reserve(static_cast<std::size_t>(opened->size_bytes()));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // The message is built before `close`, which may overwrite `errno`.
            auto e = os_error();
            ::close(fd);
            return e;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Trimmed, normalised, and without the sections that are left empty.
std::vector<Section> final_pass(std::vector<Section> sections) {
    std::vector<Section> out;
    out.reserve(sections.size());
    for (auto& s : sections) {
        std::string text = ro_normalize(util::trim(s.text));
        if (text.empty()) continue;
        out.push_back({std::move(text), s.page});
    }
    return out;
}

std::uint64_t text_bytes(const std::vector<Section>& sections) {
    std::uint64_t n = 0;
    for (const auto& s : sections) n += s.text.size();
    return n;
}

}  // namespace

std::string mb(std::uint64_t bytes) {
    // Rounded up to the tenth: a size over a limit never reads as the limit itself (52,428,801
    // bytes against 50 MB would read "50.0" when rounded to the nearest).
    constexpr unsigned __int128 kMiB = 1u << 20;
    // Adding `kMiB - 1` makes the division round up: 52,428,800 bytes give 500 tenths, one byte
    // more gives 501. The 128-bit type keeps `bytes * 10` from overflowing for any 64-bit size.
    const auto tenths = (static_cast<unsigned __int128>(bytes) * 10 + kMiB - 1) / kMiB;
    return i18n::decimal(static_cast<double>(tenths) / 10.0, 1);
}

AppError text_too_large(std::uint64_t bytes, std::uint64_t limit) {
    return AppError::make(ErrorCode::invalid_input, i18n::Phrase(texts::kTextTooLarge, mb(bytes), mb(limit)));
}

Result<std::vector<Section>> extract_file(models::DocKind kind, const std::filesystem::path& path,
                                          const ExtractOptions& options) {
    auto bytes = VT_TRY(read_whole_file(path));
    // `extract_bytes` only views `bytes`, which lives in this frame until the call returns.
    return extract_bytes(kind, bytes, std::nullopt, options);
}

Result<std::vector<Section>> extract_bytes(models::DocKind kind, std::string_view bytes,
                                           std::optional<std::string_view> charset, const ExtractOptions& options) {
    using models::DocKind;
    std::vector<Section> sections;
    // There is no default case, so compilers can warn about a kind that isn't handled; such a kind
    // would otherwise end as an empty list.
    switch (kind) {
        case DocKind::pdf:
            sections = VT_TRY(detail::pdf(bytes, options.pdf));
            break;
        case DocKind::docx:
            sections = VT_TRY(detail::docx(bytes, options.docx));
            break;
        case DocKind::txt:
            sections.push_back({reflow(decode_text(bytes, charset)), std::nullopt});
            break;
        case DocKind::csv:
            // The limit is handed down so that reading can stop at it, before the repeated labels
            // have built up a huge text.
            sections = VT_TRY(detail::csv_rows(bytes, charset, options.max_text_bytes));
            break;
        case DocKind::md:
            sections.push_back({reflow(strip_markdown(decode_text(bytes, charset))), std::nullopt});
            break;
        case DocKind::url:
            sections = VT_TRY(detail::html_isolated(bytes, charset, options.html));
            break;
    }
    sections = final_pass(std::move(sections));
    // Measured after the final pass, so trimmed white space and dropped sections don't count. A
    // text of exactly the limit is accepted.
    if (const auto n = text_bytes(sections); n > options.max_text_bytes) return fail(text_too_large(n, options.max_text_bytes));
    if (sections.empty()) {
        if (kind == DocKind::pdf) return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kPdfNoText));
        if (kind == DocKind::url) return fail(ErrorCode::invalid_input, no_page_text());
    }
    return sections;
}

i18n::Phrase no_page_text() { return i18n::Phrase(texts::kPageNoText); }

}  // namespace vortell::knowledge
