// The sign-in in progress and what its background task holds (account.h keeps both behind its
// `pending_` slot and its attempt task).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/cancel.h"
#include "providers/chatgpt/account.h"

namespace vortell::providers::chatgpt {

struct ChatGptAuth::Pending {
    std::string url;               // the authorisation address the browser was sent to
    runtime::CancelSource cancel;  // ends the attempt's task (and closes its listener)
    std::uint64_t id = 0;          // the attempt's number
};

// Made fresh for each sign-in; lives in memory only and is never logged.
struct ChatGptAuth::Attempt {
    std::string state;
    std::string nonce;
    std::string verifier;
    std::string redirect_uri;
    std::optional<Registration> registration;  // the active registration, if any
    std::uint64_t id = 0;
    LoginMode mode = LoginMode::standard;
};

}  // namespace vortell::providers::chatgpt
