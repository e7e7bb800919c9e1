// The page reader: web pages are parsed in a process of their own, this program started again
// as `<program> html-reader [<charset label>]` for each page.
//
// Why a process: a web page is untrusted markup for a parser that builds a tree of it, with
// costs that grow with the tree's depth and a recursive free at the end. The depth guard keeps
// real pages cheap; the process makes sure a page that defeats it costs its own extraction, under
// a CPU limit, a wall-clock limit and an address-space limit, never the application with its calls.
//
// The exchange: the page's bytes on standard input (a memfd); on standard output the header line
// "vortell-html-reader 1" and then the page text (UTF-8); exit code 0. Anything else (a crash, a
// limit, another exit code, output without the header) fails the page. The reader runs with
// VORTELL_HTML_READER=1 in its environment and never starts a reader itself, so a program that
// does not answer `html-reader` (and runs something else instead) cannot multiply.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/util.h"
#include "knowledge/kinds_impl.h"
#include "knowledge/log_impl.h"
#include "knowledge/reader_process.h"
#include "knowledge/texts_impl.h"

extern char** environ;

namespace vortell::knowledge {

namespace {

constexpr std::string_view kHeader = "vortell-html-reader 1\n";
constexpr const char* kReaderMarker = "VORTELL_HTML_READER";

// The application's environment, marked as a reader's.
std::vector<std::string> reader_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (!std::string_view(*e).starts_with(std::string(kReaderMarker) + "=")) env.emplace_back(*e);
    }
    env.push_back(std::string(kReaderMarker) + "=1");
    return env;
}

bool write_out(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

namespace detail {

Result<std::vector<Section>> html_isolated(std::string_view bytes, std::optional<std::string_view> charset,
                                           const HtmlLimits& limits) {
    auto too_complex = [] { return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kPageTooComplex)); };
    if (std::getenv(kReaderMarker) != nullptr) {
        logger().warn("cunoștințe: un cititor de pagini nu pornește alt cititor");
        return too_complex();
    }
    const int fd = document_fd(bytes);
    if (fd < 0) return fail(AppError::internal(std::strerror(errno)));
    const std::filesystem::path program = limits.program.empty() ? "/proc/self/exe" : limits.program;
    std::vector<std::string> args{std::string(kHtmlReaderCommand)};
    if (charset) args.emplace_back(*charset);
    const ReaderLimits reader{.cpu = limits.cpu,
                              .address_space_bytes = limits.address_space_bytes,
                              .max_output_bytes = limits.max_output_bytes,
                              .wall = limits.wall};
    ReaderRun run = run_reader(program, std::move(args), fd, reader, reader_environment());
    ::close(fd);

    const bool answered = run.limit_hit.empty() && run.status && run.status->code == 0 && run.text.starts_with(kHeader);
    if (!answered) {
        std::string why;
        if (!run.limit_hit.empty()) why = "limită " + run.limit_hit;
        else if (!run.status) why = "fără stare";
        else if (run.status->signal) why = fmt::format("semnal {}", *run.status->signal);
        else if (run.status->code != 0) why = fmt::format("cod {}", *run.status->code);
        else why = "răspuns fără antet";
        logger().warn("cunoștințe: cititorul de pagini oprit ({}), {} octeți de pagină", why, bytes.size());
        return too_complex();
    }
    std::vector<Section> out;
    out.push_back({run.text.substr(kHeader.size()), std::nullopt});
    return out;
}

}  // namespace detail

int html_reader_main(int argc, char** argv) {
    std::optional<std::string_view> charset;
    if (argc >= 3) charset = argv[2];
    std::string page;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        page.append(chunk, static_cast<std::size_t>(n));
    }
    const auto sections = detail::html(page, charset, detail::ParseTree::kept);
    const bool written = write_out(STDOUT_FILENO, kHeader) && write_out(STDOUT_FILENO, sections.front().text);
    // No destructors and no exit handlers: the tree and the rest are the system's to free.
    ::_exit(written ? 0 : 1);
}

}  // namespace vortell::knowledge
