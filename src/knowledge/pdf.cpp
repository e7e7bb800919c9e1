// PDF text through poppler's `pdftotext`, run as a child process per document.
//
// Why a child: a PDF is a program-like format (object streams, filters, fonts) and its readers
// have a long history of crashes and endless loops on hostile files. In a process of its own,
// under a CPU limit, an address-space limit and a cap on the text it may write, a bad file costs
// its own extraction and nothing else. poppler-utils' reader rather than poppler's library in a
// helper of ours: the same parser, no code of ours to build or locate at run time.
//
// The exchange: the document's bytes go in as standard input (a memfd, so the reader can seek
// in it as in a file); the text comes out on standard output, UTF-8, one form feed after each
// page; errors come out on standard error, one per line ("Command Line Error: Incorrect
// password", "Syntax Error: Couldn't read xref table"); the exit code tells failure.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/i18n.h"
#include "core/util.h"
#include "knowledge/kinds_impl.h"
#include "knowledge/log_impl.h"
#include "knowledge/reader_process.h"
#include "knowledge/texts_impl.h"

namespace vortell::knowledge::detail {

namespace {

std::filesystem::path reader_program(const PdfLimits& limits) {
    if (!limits.program.empty()) return limits.program;
    if (auto found = platform::process::find_in_path("pdftotext", "/usr/bin:/bin:/usr/local/bin")) return *found;
    return "/usr/bin/pdftotext";  // spawning it reports that it is missing
}

// The last non-blank line the reader wrote on standard error.
std::string last_error_line(std::string_view errors) {
    std::string_view last;
    std::size_t start = 0;
    while (start < errors.size()) {
        std::size_t nl = errors.find('\n', start);
        if (nl == std::string_view::npos) nl = errors.size();
        const auto line = util::trim(errors.substr(start, nl - start));
        if (!line.empty()) last = line;
        start = nl + 1;
    }
    return util::utf8_lossy(last);
}

}  // namespace

Result<std::vector<Section>> pdf(std::string_view bytes, const PdfLimits& limits) {
    if (bytes.size() < 4 || !bytes.starts_with("%PDF")) return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kNotPdf));

    const int fd = document_fd(bytes);
    if (fd < 0) return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kPdfReadError, std::system_category().message(errno)));
    const auto program = reader_program(limits);
    const ReaderLimits reader{.cpu = limits.cpu,
                              .address_space_bytes = limits.address_space_bytes,
                              .max_output_bytes = limits.max_output_bytes,
                              .wall = limits.wall};
    ReaderRun run = run_reader(program, {"-enc", "UTF-8", "-eol", "unix", "fd://0", "-"}, fd, reader);
    ::close(fd);

    if (!run.limit_hit.empty() || !run.status || run.status->signal) {
        logger().warn("cunoștințe: cititorul PDF oprit ({}{}), {} octeți de document",
                      run.limit_hit.empty() ? "semnal " : "limită ",
                      run.limit_hit.empty() ? std::to_string(run.status && run.status->signal ? *run.status->signal : 0)
                                            : run.limit_hit,
                      bytes.size());
        return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kPdfFault));
    }
    if (run.status->code != 0) {
        const std::string lowered = util::lower_ascii(run.errors);
        if (lowered.find("encrypt") != std::string::npos || lowered.find("password") != std::string::npos)
            return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kPdfPassword));
        std::string description = last_error_line(run.errors);
        if (description.empty()) description = fmt::format("pdftotext exit code {}", *run.status->code);
        return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kPdfReadError, description));
    }

    // One form feed ends every page.
    std::vector<Section> pages;
    std::string_view text = run.text;
    std::uint32_t page = 0;
    while (!text.empty()) {
        const std::size_t ff = text.find('\f');
        const std::string_view body = text.substr(0, ff);
        ++page;
        pages.push_back({reflow(util::utf8_lossy(body)), page});
        if (ff == std::string_view::npos) break;
        text.remove_prefix(ff + 1);
    }
    return pages;
}

}  // namespace vortell::knowledge::detail
