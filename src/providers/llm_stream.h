// One streamed language-model reply over a fallback chain, with fail-over before or in the middle
// of the reply that its caller does not notice.
//
// Data path: the caller's request goes to the active link. When a further link exists, a drive
// task of its own reads the provider's stream and passes on text only in pieces that end at a
// sentence boundary, holds every other item back until the reply is complete, and bounds the
// provider: 8 s for the request and the first item together, 6 s between items. When the provider
// fails or stalls, the chain fails over and the next provider is asked to continue from what the
// caller already received (an assistant message with that text and a note in the agent's
// language); its opening sentences that repeat it are dropped. When no link is left, the caller
// gets the reply's first error as the last item. On the last link (or a one-link chain) the
// provider's stream is handed over untouched, with no limit of ours.
//
// Dropping the returned stream cancels the reply: the drive task ends at its next wait and drops
// the provider's stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/clock.h"
#include "platform/runtime/timeout.h"
#include "providers/fallback.h"
#include "providers/llm.h"

namespace vortell::providers {

// Limits of a reply on a link that has a further link behind it.
inline constexpr std::chrono::seconds kFirstItemLimit{8};  // request and first item together
inline constexpr std::chrono::seconds kItemGapLimit{6};    // between two items

// The reply to `request` through `chain`, on the executor of the calling coroutine. The request's
// model is replaced by the model of the link that serves it.
Task<LlmStream> chat_stream(std::shared_ptr<Chain<LlmProvider>> chain, LlmRequest request);

// The byte position just after the last sentence boundary of `text`: after a line feed, or after
// the first white-space character that follows one of . , ! ? : ; …  None when there is none.
std::optional<std::size_t> release_point(std::string_view text);

// The note that asks the next provider to continue an interrupted reply, in the chain's language
// (Romanian for "auto").
std::string_view continuation_note(AgentLanguage language);

// `op`'s result, or none when its limit passed first (see runtime/timeout.h).
using runtime::within;

}  // namespace vortell::providers
