#include "core/base64.h"

#include <sodium.h>

namespace vortell::base64 {

void encode_into(std::string_view bytes, std::string& out) {
    const std::size_t at = out.size();
    const std::size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(at + len);
    sodium_bin2base64(out.data() + at, len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL libsodium writes
}

std::string encode(std::string_view bytes) {
    std::string out;
    encode_into(bytes, out);
    return out;
}

bool decode_into(std::string_view text, std::string& out) {
    // libsodium checks the alphabet, the padding and that the unused bits are zero; the length
    // and what follows the encoding are checked here.
    if (text.size() % 4 != 0) {
        out.clear();
        return false;
    }
    out.resize(text.size() / 4 * 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        out.clear();
        return false;
    }
    out.resize(len);
    return true;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    if (!decode_into(text, out)) return std::nullopt;
    return out;
}

}  // namespace vortell::base64
