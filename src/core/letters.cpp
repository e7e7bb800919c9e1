#include "core/letters.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/utf8.h"

namespace vortell::letters {
namespace {

// The text in UTF-16 for ICU, and for each of its UTF-16 units the byte at which its character
// starts in the UTF-8 text (one more entry: the text's end).
struct Utf16 {
    icu::UnicodeString text;
    std::vector<std::size_t> byte_at;
};

Utf16 to_utf16(std::string_view s) {
    Utf16 out;
    out.byte_at.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Scalar c = utf8::decode(s, i);
        out.text.append(static_cast<UChar32>(c.value));
        out.byte_at.push_back(i);
        if (c.value > 0xFFFF) out.byte_at.push_back(i);
        i += c.size;
    }
    out.byte_at.push_back(s.size());
    return out;
}

// One character break iterator per thread: creating one costs far more than using it.
icu::BreakIterator* iterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return it.get();
}

// Calls `on_letter(end_byte, scalars_so_far)` after each letter until it returns false.
template <class F>
void each_letter(std::string_view s, F&& on_letter) {
    if (s.empty()) return;
    const Utf16 u = to_utf16(s);
    icu::BreakIterator* it = iterator();
    if (it == nullptr) {
        // Without ICU's data every character is a letter of its own.
        std::size_t scalars = 0;
        for (std::size_t i = 0; i < s.size();) {
            i += utf8::decode(s, i).size;
            if (!on_letter(i, ++scalars)) return;
        }
        return;
    }
    it->setText(u.text);
    std::size_t scalars = 0;
    std::int32_t prev = it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; prev = end, end = it->next()) {
        scalars += static_cast<std::size_t>(u.text.countChar32(prev, end - prev));
        if (!on_letter(u.byte_at[static_cast<std::size_t>(end)], scalars)) return;
    }
}

}  // namespace

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    each_letter(text, [&](std::size_t, std::size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string_view first(std::string_view text, std::size_t n, std::size_t max_scalars) {
    std::size_t kept = 0;
    std::size_t letters = 0;
    if (n == 0) return text.substr(0, 0);
    each_letter(text, [&](std::size_t end, std::size_t scalars) {
        if (scalars > max_scalars) return false;
        kept = end;
        return ++letters < n;
    });
    return text.substr(0, kept);
}

bool invisible(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Scalar c = utf8::decode(text, i);
        const auto u = static_cast<UChar32>(c.value);
        if (!utf8::is_white_space(c.value) && c.value != 0x2800 &&
            !u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
            return false;
        }
        i += c.size;
    }
    return true;
}

}  // namespace vortell::letters
