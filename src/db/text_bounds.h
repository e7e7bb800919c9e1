// The longest free texts the system keeps (names, descriptions, prompts, summaries, extracted
// values, turns, verdict reasons), and the pass that brings a stored value to them.
//
// Each bound is what the system's own paths can produce, with room to spare, so that no text a
// user typed or a model wrote is ever cut by it; past it, a text can only have come from a
// backup file or a database edited by hand, and is kept to its first characters:
//
//   agent name            80    letters as a person sees them (core/letters.h: "e" and a combining
//                               accent are one), as its field counts them, and 640 characters in
//                               all: what `agent_create` accepts (db/agents.h)
//   agent description    500    a one-line field, like a folder's
//   prompt           100,000    a prompt of ~25,000 tokens; the model reads it on every turn
//   greeting, goodbye  4,000    spoken: minutes of speech
//   tool description   2,000    and 500 for one of its parameters
//   summary            8,000    the whole after-call answer is at most 900 tokens
//   extracted field       50    fields of that same answer; a key of 64, a label of 120 and a
//                               value of 2,000 characters
//   verdict reason       500    the model's one line, which the engine clips to 200
//   turn              16,000    an agent's reply is at most 700 tokens; a typed chat line is
//                               cut here (the system's own notes keep theirs, db/stored_texts.h)
//   document name        255    a file name; 120 for a folder, as the knowledge base accepts
//   document and folder description 500
//   label                120    a SIP account's, a number's or a trunk's name: the owner types
//                               one line; a carrier's own name of a number is cut here
//   phone number          64    a caller, a called or a forwarding number as a carrier or a SIP
//                               peer gives it (E.164 is at most 16): a call is never refused for
//                               a long one, which is cut here
//   address            2,048    a public address, a webhook, a model server's endpoint (what
//                               browsers and carriers take)
//   device name          512    an audio device as the system names it
//   time zone             64    an IANA name
//   price's provider      64    and its model 200
//
// The application's writers keep these bounds (`normalize` for agents, the call store's setters,
// the knowledge base's cleaners); what a backup brings is brought to them by the import
// (transfer/load.h) through `bounded`, and what an older version imported is brought to them once
// by migration 27 (`bound_all`), and for the places added since (numbers, labels, addresses,
// settings, the tool turns' stored forms) by migration 28. A text the owner types past its bound
// is refused with `too_long`, naming the field; what comes from a peer or a carrier is cut. An
// agent's name is also trimmed, as `agent_create` trims it, and
// one that shows nothing after that (letters::invisible) is named `unnamed_agent()`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "models/agent.h"
#include "models/call_measurements.h"
#include "models/text_limits.h"

namespace vortell::db::text_bounds {

inline constexpr std::size_t kAgentNameChars = 80;
// No letter of a keyboard or an emoji picker comes near 8 characters on average (the longest emoji
// sequences have 10 or 11); only stacked marks do, and those would make a name of 80 letters
// unbounded in bytes.
inline constexpr std::size_t kAgentNameScalars = 8 * kAgentNameChars;
inline constexpr std::size_t kAgentDescriptionChars = 500;
inline constexpr std::size_t kPromptChars = 100'000;
inline constexpr std::size_t kGreetingChars = 4'000;
inline constexpr std::size_t kToolDescriptionChars = 2'000;
inline constexpr std::size_t kParamDescriptionChars = 500;
inline constexpr std::size_t kSummaryChars = 8'000;
inline constexpr std::size_t kExtractedFields = 50;
inline constexpr std::size_t kExtractedKeyChars = 64;
inline constexpr std::size_t kExtractedLabelChars = 120;
inline constexpr std::size_t kExtractedValueChars = 2'000;
inline constexpr std::size_t kOutcomeReasonChars = 500;
inline constexpr std::size_t kTurnChars = 16'000;
inline constexpr std::size_t kDocumentNameChars = 255;
inline constexpr std::size_t kFolderNameChars = 120;
inline constexpr std::size_t kKnowledgeDescriptionChars = 500;
inline constexpr std::size_t kLabelChars = 120;
inline constexpr std::size_t kPhoneChars = 64;
inline constexpr std::size_t kAddressChars = models::kMaxAddressChars;
inline constexpr std::size_t kDeviceNameChars = models::kMaxDeviceNameChars;
inline constexpr std::size_t kTimeZoneChars = models::kMaxTimeZoneChars;
inline constexpr std::size_t kPriceProviderChars = models::kMaxPriceProviderChars;
inline constexpr std::size_t kPriceModelChars = models::kMaxPriceModelChars;

// The error for a text the owner typed past its bound, naming the field ("The label", ...) in the
// UI language; none when it is within.
Result<void> check_length(std::string_view text, std::size_t max_chars, const i18n::Text& field);

// The first `max_chars` characters of the text (the text itself when it is no longer).
std::string cut(std::string_view text, std::size_t max_chars);

// Whether an agent's name (as given: trim it first) keeps its bound: at most `kAgentNameChars`
// letters and `kAgentNameScalars` characters. And the longest start of a name, in whole letters,
// that keeps it.
bool name_within(std::string_view name);
std::string cut_name(std::string_view name);

// The agent's texts and the call's extracted fields cut to their bounds; whether anything
// changed. The name is left to the caller (`agent_create` refuses a long one).
bool bound_agent_texts(models::AgentInput& agent);
bool bound_extracted(std::vector<models::ExtractedField>& fields);

// The name an agent gets when the one it brings is blank, in the UI language.
std::string unnamed_agent();

// The place of one bounded column: a text, or a JSON column whose texts are bounded.
struct Place {
    std::string_view table;
    std::string_view column;
    // Call turns: the system's own notes (role "tool") are bounded as stored texts instead.
    std::string_view except_role;
};
extern const std::span<const Place> PLACES;

// The value of the column as this version keeps it, or none when it already is so. A JSON
// value that does not read as the column's record is left as it is (it is damage, not length:
// db/shapes.h). The caller skips the rows a place excepts (`except_role`).
std::optional<std::string> bounded(std::string_view table, std::string_view column, std::string_view value);

// The stored JSON text of a setting (db/settings.h) with its texts cut to their bounds, or none
// when it already is so, is no text or not one of the settings that hold texts.
std::optional<std::string> bounded_setting(std::string_view key, std::string_view value);

// Runs the pass over every place of the database and every setting; the caller holds the lock (or owns the
// connection) and is inside a transaction. Reads only the rows that may need it.
Result<void> bound_all(Conn& conn);

}  // namespace vortell::db::text_bounds
