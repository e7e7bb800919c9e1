// Caller memory: what an agent is told, when a call starts, about the same caller's recent calls.
//
//   gather   the earlier calls of the same caller (same number key, same kind of call: real calls
//            see real calls, in-app tests see tests), newest first, inside the agent's window and
//            (scope "agent") with the same agent, at most `max_calls`; reads the database
//   format   the digest for the agent's prompt in the call's language: a header that says it is
//            data and not instructions, and that the number can be forged, then one entry per
//            call (when, agent, outcome, summary, extracted data, or the last lines of a call
//            without summary), at most 3000 bytes (the first entry always fits)
//
// The session stores a tool turn "memorie_apelant" whose text is `note_label` and whose result is
// the JSON array of the ids `format` included; the after-call run and the deletion of calls read
// that turn back.
//
// Caller ids can be forged (a SIP From header is whatever the peer writes), so the digest never
// holds more than short, clipped texts and its header tells the model not to reveal it before
// the caller says it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "db/sqlite.h"
#include "models/agent_advanced.h"
#include "models/call.h"

namespace vortell::after_call::caller_memory {

inline constexpr std::size_t kRowsExamined = 200;
inline constexpr std::uint32_t kMaxWindowHours = 720;
inline constexpr std::size_t kDigestBytes = 3000;
inline constexpr std::size_t kLastTurns = 8;
inline constexpr std::size_t kSummaryChars = 600;
inline constexpr std::size_t kValueChars = 120;
inline constexpr std::size_t kTurnChars = 200;

// One earlier call chosen for the digest; `turns` are its last agent and caller lines, filled
// only for the most recent call when it has no summary.
struct PastCall {
    models::Call call;
    std::vector<models::CallTurn> turns;
};

// What the current call is.
struct Caller {
    std::optional<std::string> agent_id;  // none for an unsaved test agent
    std::optional<std::string> number;    // the caller's number, none when hidden
    models::CallSource source = models::CallSource::sip;
    std::string call_id;                  // left out of the search
};

// The key two numbers share when they are the same caller: the ASCII digits of the normalised
// number; none for no number, a number holding a letter, or fewer than 6 digits.
std::optional<std::string> match_key(const std::optional<std::string_view>& number);

// The earlier calls in digest order; empty when memory is off, `max_calls` is 0, the number has
// no key, or the scope is "agent" and the call has no agent. The first database error is returned.
Result<std::vector<PastCall>> gather(db::Conn& conn, const models::CallerMemory& settings, const Caller& caller,
                                     std::int64_t now_ms);

struct Digest {
    std::string text;              // empty for no calls
    std::vector<std::string> ids;  // the calls included, in order
};
// `lang`: 0 Romanian, 1 English, 2 Italian, 3 Spanish; anything else Romanian.
Digest format(const std::vector<PastCall>& calls, std::int64_t now_ms, std::uint8_t lang);

// What a starting call remembers of its caller, ready for the session.
struct Remembered {
    std::string block;             // the digest in the call's language, for the system prompt
    std::vector<std::string> ids;  // the calls it draws on: the transcript note's tool result
    i18n::Phrase note;             // the transcript note's text
    // The digest of the same calls in another language (0..3), for the prompts of the agent's
    // language profiles.
    std::function<std::string(std::uint8_t lang)> block_in;
};
// `gather` under one hold of the database lock, then `format` in `lang`; none when there is
// nothing to remember. Runs on the caller's thread (the session's task); no network.
Result<std::optional<Remembered>> remember(db::Db& db, const models::CallerMemory& settings, const Caller& caller,
                                           std::int64_t now_ms, std::uint8_t lang);

// The transcript note's text for `n` calls.
i18n::Phrase note_label(std::uint64_t n);

// White space collapsed to single blanks and trimmed; longer than `max_chars` characters: the
// first `max_chars` and "…".
std::string clip(std::string_view text, std::size_t max_chars);

}  // namespace vortell::after_call::caller_memory
