// The message the after-call model works from: the facts of the ended call (`facts`), its
// transcript as text lines (`transcript_lines`) and the user message in its fixed tagged layout
// (`user_message`):
//
//   <date_apel> id, numbers, duration, end reason, verdict </date_apel>
//   <memorie> the earlier calls the agent was shown during the call </memorie>   (when any)
//   <transcriere> [summary of the first part] lines </transcriere>
//   <rulari_anterioare> tools earlier runs of this call already called </rulari_anterioare> (when any)
//
// The message is data for the model, written in Romanian whatever the UI language. Every text
// that comes from the call or a model and goes inside a tag is escaped ("<" -> "‹", ">" -> "›"),
// so a caller cannot close a tag and write instructions of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "models/call.h"

namespace vortell::after_call::context {

inline constexpr std::size_t kToolArgsChars = 600;
inline constexpr std::size_t kToolResultChars = 1200;

struct CallFacts {
    std::optional<std::int64_t> duration_s;
    std::string id;
    std::string agent_name;
    std::vector<std::string> lines;
    std::optional<std::string> caller;
    std::optional<std::string> called;
    std::optional<std::string> forwarded_from;
    std::optional<std::string> end_reason;
    std::string status;
    std::optional<std::string> verdict;
    std::optional<std::string> memory;
};

// "<" and ">" replaced by "‹" and "›".
std::string escape(std::string_view text);
// Longer than `max_chars` characters: the first `max_chars` and "…".
std::string clip(std::string_view text, std::size_t max_chars);

std::vector<std::string> transcript_lines(const std::vector<models::CallTurn>& turns);
// Never fails: an earlier call named by the memory note that cannot be read is left out.
CallFacts facts(db::Conn& conn, const models::Call& call, const std::vector<models::CallTurn>& turns);
std::string user_message(const CallFacts& facts, const std::optional<std::string>& summary,
                         const std::vector<std::string>& lines, const std::vector<std::string>& previous);

}  // namespace vortell::after_call::context
