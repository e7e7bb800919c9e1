// One run of a reader program over a document, for the extraction of the formats whose readers
// take untrusted input in a process of their own (PDF through poppler's `pdftotext`, web pages
// through the page reader): the document goes in as standard input (a memfd, so the reader can
// seek in it as in a file), the text comes back on standard output, and the run stops at its
// limits. Private to the knowledge area.
//
// Threading: `run_reader` blocks the calling thread (a blocking pool thread) until the reader has
// ended; it runs an io_context of its own for the pipes and the wall-clock timer. The reader is
// spawned from that thread, which lives as long as the run (see platform/process/process.h on
// PR_SET_PDEATHSIG).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace vortell::knowledge::detail {

struct ReaderLimits {
    std::chrono::seconds cpu{60};
    std::optional<std::size_t> address_space_bytes;
    std::size_t max_output_bytes = 0;  // standard output past this stops the reader
    std::chrono::seconds wall{180};
};

struct ReaderRun {
    std::string text;    // standard output, at most `max_output_bytes`
    std::string errors;  // the start of standard error (64 KiB)
    std::optional<platform::process::ExitStatus> status;
    std::string limit_hit;  // empty, or which limit stopped the reader ("timp", "text"), for the log
};

// A memfd holding `bytes`, positioned at its start; -1 with errno set on failure.
int document_fd(std::string_view bytes);

// Runs `program` with `args`, `doc_fd` as its standard input, under `limits`; `environment` as in
// `SpawnOptions` (none: the application's own). A program that cannot be started gives status 127
// and the reason in `errors`.
ReaderRun run_reader(const std::filesystem::path& program, std::vector<std::string> args, int doc_fd,
                     const ReaderLimits& limits,
                     std::optional<std::vector<std::string>> environment = std::nullopt);

}  // namespace vortell::knowledge::detail
