// The answers the system's open and save dialogs give in the test mode, instead of opening.
//
// Browser tests cannot click in a system dialog, so in the test mode (VORTELL_TEST_BRIDGE=1) the
// application creates one of these and hands it to the window, the headless router and the test
// transport. A test queues answers with the transport's test-only command
// "test_dialog_answer" {paths: [absolute paths] | null}; each dialog then takes the oldest one: an
// open dialog answers the list, a save dialog its first path, null stands for "cancelled". With
// nothing queued a dialog answers as cancelled, so a test that forgot an answer fails on what the
// page shows instead of hanging on a dialog nobody sees. A normal run creates no queue and the
// dialogs open as usual.
//
// Threads: any; every method locks.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vortell::platform::shell {

class DialogAnswers {
public:
    static constexpr std::size_t kMaxQueued = 64;
    static constexpr std::size_t kMaxPaths = 256;

    // Queues one answer: null (cancelled) or a non-empty array of absolute paths. Fails
    // (`invalid_input`) for anything else or when kMaxQueued answers already wait; nothing is
    // queued then.
    Result<void> push(const json::Value& paths);
    // The oldest answer in the form the dialog replies with (see above); null when none waits.
    json::Ordered take(bool save);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::deque<std::optional<std::vector<std::string>>> queue_;  // GUARDED_BY(mu_)
};

}  // namespace vortell::platform::shell
