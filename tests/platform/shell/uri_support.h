// Percent-encoding of a file path as the front end puts it into a recordings address: every
// byte but ASCII letters, digits, "-", "_" and "." becomes %XX (so "/" is %2F).
#pragma once

#include <cctype>
#include <string>

namespace vortell::platform::shell::test {

inline std::string encode(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace vortell::platform::shell::test
