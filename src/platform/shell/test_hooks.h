// Test-only access to a running desktop: run a script in the page, read the page's address, be
// told when the page has loaded. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "platform/shell/shell.h"

namespace vortell::platform::shell {

// Called on the main thread after every finished load of the page.
void test_on_page_loaded(Desktop& desktop, std::function<void(const std::string& uri)> fn);
// Runs `body` as the body of an async function in the page; `done` receives the JSON text of its
// result (or the exception's message as an error).
void test_run_javascript(Desktop& desktop, const std::string& body, std::function<void(Result<std::string>)> done);
std::string test_page_uri(Desktop& desktop);

}  // namespace vortell::platform::shell
