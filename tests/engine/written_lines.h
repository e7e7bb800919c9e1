// Reading what the engine logged, in a test. The sessions and the frame clock write their lines in
// the background (so no call's thread waits for the log's outputs), in the order they were
// logged: a line of the test's own through the same writer, once captured, says every line logged
// before it was captured too.
#pragma once

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "wait.h"

namespace vortell::test {

// Whether the lines logged so far in the background reached `captured` (a capture of "engine" or
// of an area above it); false only when the writer did not write for `kEventually`.
inline bool lines_written(const log::TestCapture& captured) {
    static std::atomic<int> marks{0};
    const std::string mark = fmt::format("test: marcaj {}", ++marks);
    log::get_async("engine.frames").info("{}", mark);
    return eventually([&] { return captured.has(mark); });
}

}  // namespace vortell::test
