// The test program's own entry: like the application, it answers `html-reader`, since web pages
// are extracted by starting this program again (knowledge/html_reader.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "knowledge/extract.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == vortell::knowledge::kHtmlReaderCommand) {
        return vortell::knowledge::html_reader_main(argc, argv);
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
