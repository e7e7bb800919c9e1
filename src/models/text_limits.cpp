/*
 * Checks a text against its field's character bound and words the error.
 */
#include "models/text_limits.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace vortell::models {
namespace {

constexpr i18n::Text kTooLong{"{} poate avea cel mult {} de caractere.", "{} can be at most {} characters long.",
                              "{} può avere al massimo {} caratteri.", "{} puede tener como máximo {} caracteres."};

}  // namespace

Result<void> check_length(std::string_view text, std::size_t max_chars, const i18n::Text& field) {
    // The bound is inclusive: with 64, 64 characters pass and 65 fail. Scalars count, not bytes,
    // so "ă" is one.
    if (utf8::scalar_count(text) <= max_chars) return {};
    return fail(AppError::invalid(i18n::format(kTooLong, field.str(), max_chars)));
}

}  // namespace vortell::models
