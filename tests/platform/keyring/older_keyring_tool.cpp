// An older version's keyring operations from the command line, for the end-to-end tests that run
// an older version beside the real binary (older_versions.h says what they do):
//   older_keyring [--folder ID] get NAME          prints the text; status 1 when none is found
//   older_keyring [--folder ID] set NAME          the text from standard input
//   older_keyring [--folder ID] remove NAME
// Status 2 on a keyring error (printed on standard error).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "older_versions.h"

int main(int argc, char** argv) {
    using vortell::platform::keyring::test::OlderVersion;
    OlderVersion older;
    int i = 1;
    if (i + 1 < argc && std::string(argv[i]) == "--folder") {
        older.folder = argv[i + 1];
        i += 2;
    }
    if (i + 2 != argc) {
        std::cerr << "usage: older_keyring [--folder ID] get|set|remove NAME\n";
        return 64;
    }
    const std::string verb = argv[i], name = argv[i + 1];
    std::string error;
    if (verb == "get") {
        auto text = older.get(name, &error);
        if (!error.empty()) {
            std::cerr << error << "\n";
            return 2;
        }
        if (!text) return 1;
        std::fwrite(text->data(), 1, text->size(), stdout);
        return 0;
    }
    if (verb == "set") {
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        if (older.set(name, text, &error)) return 0;
    } else if (verb == "remove") {
        if (older.remove(name, &error)) return 0;
    } else {
        std::cerr << "unknown verb " << verb << "\n";
        return 64;
    }
    std::cerr << error << "\n";
    return 2;
}
