// A file's path as text for the window's page, and back, keeping every byte of it.
//
// A path on Linux is bytes; the page, and the JSON that carries commands and answers, hold
// Unicode text. A name that is not UTF-8 (one written by an older program in Latin-1,
// "caf\xE9.txt") would reach the page with its odd bytes as U+FFFD, and come back naming a file
// that does not exist. So a path goes to the page through `text`: each byte that is not part of
// a well-formed UTF-8 character becomes one code point of a private-use block, U+10FE80 + (byte
// − 0x80) (only bytes 0x80-0xFF can be ill-formed), and `bytes` turns those code points back into
// their bytes. A path that itself holds code points of that block has each of their bytes
// written the same way, so every path comes back as it went: bytes(text(p)) == p.
//
// The page shows such a code point as a box; what it shows of a path is for the eye only, what it
// hands back is the path. A path typed by a person holds no code point of the block (private use
// of the last plane), so it reads as it stands.
//
// Pure; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vortell::path_text {

// The path's bytes as well-formed UTF-8 text, in the form above.
std::string text(std::string_view path_bytes);

// The bytes of a path given as text in the form above (any other text stands for its own UTF-8
// bytes).
std::string bytes(std::string_view text);
inline std::filesystem::path path(std::string_view text) { return std::filesystem::path(bytes(text)); }

}  // namespace vortell::path_text
