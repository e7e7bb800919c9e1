// The reply loop as the session's `ReplyRunner`: fixed lines, and model replies in cycles with
// tools, spoken sentence by sentence as the model streams (reply_loop.cpp).
#pragma once

#include <memory>

#include "engine/reply/reply.h"

namespace vortell::engine {

inline constexpr int kMaxReplyCycles = 6;            // model requests per reply
inline constexpr std::uint32_t kMaxReplyTokens = 700;  // output tokens per request

std::shared_ptr<ReplyRunner> reply_loop_runner();

}  // namespace vortell::engine
