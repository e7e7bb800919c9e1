// Classification of short texts for turn taking: stop words that cut the agent off,
// backchannels that only confirm (mhm, ok), line checks and greetings (alo?), goodbyes, digits
// at the end of an utterance, what kind of answer an agent line asks for, and whether the
// caller's last words still need an answer.
//
// Every word list covers Romanian, English, Italian and Spanish and is written folded (lower
// case, no diacritics): texts are folded before they are compared. Pure functions; never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "providers/types.h"

namespace vortell::engine {

// What an agent line asks for: nothing in particular, something to dictate, a yes or a no.
enum class AskKind : std::uint8_t { none = 0, number = 1, yes_no = 2 };

// The folded text split at every character that is neither a letter, a digit nor a hyphen; each
// piece trimmed of hyphens; empty pieces dropped ("Uh-huh, OK..." gives "uh-huh", "ok").
std::vector<std::string> words(std::string_view text);

// The first or second word is one that interrupts ("stai", "wait", "scusi", "espere"...).
bool has_stop_word(std::string_view text);
// One to four words, all of them confirmations ("da", "ok", "mhm", "certo", "vale"...).
bool is_backchannel(std::string_view text);
// One to four words, all confirmations, greetings or line checks ("alo", "buna ziua", "pronto").
bool is_line_check(std::string_view text);
bool is_goodbye(std::string_view text);
// The utterance ends in a number (digits, or number words in Romanian, Italian or Spanish), as
// when someone dictates and has not finished.
bool ends_with_digits(std::string_view text);
AskKind classify_ask(std::string_view text);
// The agent line waits for an answer: a question mark or a request to tell, dictate, repeat or
// confirm.
bool expects_reply(std::string_view text);
// Before the model may end the call without a closing line: true when the caller spoke last,
// did not say goodbye, and the agent's last line with text still waits for an answer (or there
// is none).
bool hold_silent_hangup(const std::vector<providers::ChatMessage>& history);

}  // namespace vortell::engine
