// Linked into every test program and into the test build of the program and its benchmarks.
#include <array>
#include <cstddef>
#include <string_view>

// Any of them may load the speech detector, and onnxruntime (inside the sherpa-onnx library)
// keeps a few CPU descriptions for the life of the process without a pointer LeakSanitizer can
// see; the library's built-in espeak-ng (the local voices) keeps its voice tables the same way.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libonnxruntime.so\nleak:libsherpa-onnx-c-api.so\n";
}

namespace {

// ubsan.supp, beside this file: the test build runs from its own tree. Named by its absolute place
// at configuration (vortell_sanitizer_suppressions, which compiles this file apart from its
// program's batch), since the sanitizers ask for their options before anything of the program has
// run.
constexpr std::string_view kSuppressions = VORTELL_UBSAN_SUPPRESSIONS;
static_assert(kSuppressions.starts_with('/'), "the suppressions are found by their absolute path");

constexpr auto kUbsanOptions = [] {
    std::array<char, 4096> out{};
    std::size_t n = 0;
    for (const std::string_view part : {std::string_view("suppressions="), kSuppressions})
        for (const char c : part) out[n++] = c;
    return out;
}();

}  // namespace

// What UBSan must not take for a fault: see ubsan.supp.
extern "C" const char* __ubsan_default_options() { return kUbsanOptions.data(); }
