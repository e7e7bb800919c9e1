/*
 * Generates the test documents by running a Python script into a temporary folder, and reads files
 * back whole as bytes.
 */
#include "knowledge/documents_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "temp_dir.h"
#include "source_tree.h"

namespace vortell::knowledge::testing {

const std::filesystem::path& documents() {
    static test::TempDir dir("knowledge-docs");
    // A static's initializer runs once, even with several threads calling. If it throws, `made`
    // stays uninitialized and the next call runs the script again in the same folder.
    static const bool made = [] {
        const std::string command = "/usr/bin/python3 '" + VORTELL_KNOWLEDGE_TESTS + "/make_documents.py' '" +
                                    dir.path().string() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("make_documents.py failed (ghostscript, qpdf or python3-docx missing? run scripts/bootstrap)");
        return true;
    }();
    (void)made;
    return dir.path();
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vortell::knowledge::testing
