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
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "knowledge/kinds_impl.h"
#include "knowledge/log_impl.h"
#include "knowledge/texts_impl.h"
#include "platform/process/process.h"

namespace vortell::knowledge::detail {

namespace {

namespace asio = boost::asio;
namespace process = platform::process;

// Standard error kept for the description (the reader repeats itself on damaged files).
constexpr std::size_t kMaxErrorBytes = 64 * 1024;

struct ReaderRun {
    std::string text;
    std::string errors;
    std::optional<process::ExitStatus> status;
    std::string limit_hit;  // empty, or which limit stopped the reader (for the log)
};

// A memfd holding `bytes`, positioned at its start; -1 with errno set on failure.
int document_fd(std::string_view bytes) {
    const int fd = ::memfd_create("vortell-pdf", MFD_CLOEXEC);
    if (fd < 0) return -1;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Reads `pipe` to its end into `into`; past `cap` bytes it stops reading and calls `over`.
asio::awaitable<void> drain_pipe(asio::posix::stream_descriptor pipe, std::string& into, std::size_t cap,
                                 std::function<void()> over) {
    if (!pipe.is_open()) co_return;
    char chunk[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (into.size() + n > cap) {
            into.append(chunk, cap - into.size());
            over();
            co_return;
        }
        into.append(chunk, n);
    }
}

ReaderRun run_reader(const std::filesystem::path& program, int doc_fd, const PdfLimits& limits) {
    ReaderRun run;
    asio::io_context io;
    process::SpawnOptions options;
    options.program = program;
    options.args = {"-enc", "UTF-8", "-eol", "unix", "fd://0", "-"};
    options.stdin_fd = doc_fd;
    options.limits = {.cpu = limits.cpu, .address_space_bytes = limits.address_space_bytes, .core_dumps = false};
    auto spawned = process::Child::spawn(io.get_executor(), options);
    if (!spawned) {
        run.errors = program.filename().string() + ": " + spawned.error().message();
        run.status = process::ExitStatus{127, std::nullopt};
        return run;
    }
    auto child = std::move(*spawned);

    asio::steady_timer wall(io, limits.wall);
    auto stop = [&](const char* why) {
        if (run.limit_hit.empty()) run.limit_hit = why;
        child.kill();
    };
    wall.async_wait([&](boost::system::error_code ec) {
        if (!ec) stop("timp");
    });
    auto over_text = [&] { stop("text"); };
    auto over_errors = [] {};  // the tail of a long error stream is simply not kept
    asio::co_spawn(io, drain_pipe(child.take_stdout(), run.text, limits.max_output_bytes, over_text), asio::detached);
    asio::co_spawn(io, drain_pipe(child.take_stderr(), run.errors, kMaxErrorBytes, over_errors), asio::detached);
    auto waiter = [&]() -> asio::awaitable<void> {
        auto status = co_await child.wait();
        if (status) run.status = *status;
        wall.cancel();
    };
    asio::co_spawn(io, waiter(), asio::detached);
    io.run();
    return run;
}

std::filesystem::path reader_program(const PdfLimits& limits) {
    if (!limits.program.empty()) return limits.program;
    if (auto found = process::find_in_path("pdftotext", "/usr/bin:/bin:/usr/local/bin")) return *found;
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
    if (bytes.size() < 4 || !bytes.starts_with("%PDF")) return fail(ErrorCode::invalid_input, texts::kNotPdf.str());

    const int fd = document_fd(bytes);
    if (fd < 0) return fail(ErrorCode::invalid_input, i18n::format(texts::kPdfReadError, std::system_category().message(errno)));
    const auto program = reader_program(limits);
    ReaderRun run = run_reader(program, fd, limits);
    ::close(fd);

    if (!run.limit_hit.empty() || !run.status || run.status->signal) {
        logger().warn("cunoștințe: cititorul PDF oprit ({}{}), {} octeți de document",
                      run.limit_hit.empty() ? "semnal " : "limită ",
                      run.limit_hit.empty() ? std::to_string(run.status && run.status->signal ? *run.status->signal : 0)
                                            : run.limit_hit,
                      bytes.size());
        return fail(ErrorCode::invalid_input, texts::kPdfFault.str());
    }
    if (run.status->code != 0) {
        const std::string lowered = util::lower_ascii(run.errors);
        if (lowered.find("encrypt") != std::string::npos || lowered.find("password") != std::string::npos)
            return fail(ErrorCode::invalid_input, texts::kPdfPassword.str());
        std::string description = last_error_line(run.errors);
        if (description.empty()) description = fmt::format("pdftotext exit code {}", *run.status->code);
        return fail(ErrorCode::invalid_input, i18n::format(texts::kPdfReadError, description));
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
