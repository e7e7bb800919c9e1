/*
 * Wraps libsodium's Base64 codec for std::string. Encoding appends to the caller's buffer while
 * decoding overwrites it, and the two value-returning functions start from an empty string and
 * call the in-place ones.
 */
#include "telephony/twilio/base64.h"

#include <sodium.h>

namespace vortell::telephony::twilio {

void base64_encode_into(std::string_view bytes, std::string& out) {
    const std::size_t at = out.size();
    // The length counts the terminator too: 3 input bytes give 5 here, of which 4 stay after the
    // last resize.
    const std::size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(at + len);
    sodium_bin2base64(out.data() + at, len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL libsodium writes
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_encode_into(bytes, out);
    return out;
}

bool base64_decode_into(std::string_view text, std::string& out) {
    // An upper bound, cut to the real length at the end: 8 characters give 9 bytes of room for at
    // most 6, and the extra 3 cover what the integer division drops.
    out.resize(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // libsodium refuses missing padding and non-zero unused bits in this variant; `end` tells
    // whether anything followed the encoding.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        out.clear();
        return false;
    }
    out.resize(len);
    return true;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    if (!base64_decode_into(text, out)) return std::nullopt;
    return out;
}

}  // namespace vortell::telephony::twilio
