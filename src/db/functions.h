// The scalar SQL functions the program registers on every connection it opens, before any
// migration runs (migrations and the triggers of `calls` call them):
//   caller_key(from, to, source, home)   deterministic, text or NULL
//   ro_fold(text)                        deterministic, text or NULL
//   fold_case(text)                      deterministic, text or NULL (`util::fold_case`)
//   shown(text)                          text or NULL: a stored phrase in the UI language of now
//                                        (`i18n::shown`), any other text as it stands
//   legacy_language_profiles(language, stt, tts, advanced)   text, never NULL
// Every argument is read as optional text; an integer, real or blob argument fails the calling
// statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace vortell::db {

Result<void> register_functions(Conn& conn);

// The grouping key of a caller: the E.164 form of `from` without "+" (the country taken from
// `to`, else from `home`), else its bare digits without leading zeros; "t:" in front for the
// test sources. Nothing for a hidden, named or too short number (5 digits or fewer).
std::optional<std::string> caller_key(const std::optional<std::string_view>& from,
                                      const std::optional<std::string_view>& to,
                                      std::string_view source,
                                      const std::optional<std::string_view>& home);

// The caller-memory key: the digits of the normalised number, or nothing when the number is
// absent, holds a letter or has 5 digits or fewer.
std::optional<std::string> match_key(const std::optional<std::string_view>& number);

// The JSON list of language profiles an agent that had the old "answer in other languages"
// switch receives; "[]" when nothing can be built or written.
std::string legacy_language_profiles(std::string_view language, std::string_view stt,
                                     std::string_view tts, std::string_view advanced);

}  // namespace vortell::db
