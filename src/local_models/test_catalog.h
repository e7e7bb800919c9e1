// The test catalogue: replacement files for entries of the built-in catalogue, so that a test of
// the running application downloads, verifies, prepares and uses every engine with small
// generated files served by a model host on this machine.
//
//   VORTELL_TEST_LOCAL_CATALOG=/tmp/catalog.json   (with VORTELL_TEST_BRIDGE=1 and a "model_host"
//                                                   override, core/test_bases.h)
//   {"models": [{"id": "kokoro-82m-v1",
//                "files": [{"path": "/test/resolve/main/kokoro.tar.bz2", "name": "model.tar.bz2",
//                           "size": 123456, "sha256": "<64 hex>"}]},
//               {"id": "piper-ro_RO-mihai-medium",
//                "files": [{"path": "/test/resolve/main/mihai.onnx", "name": "model.onnx",
//                           "size": 4567, "sha256": "<64 hex>"}, ...]}]}
//
// Each entry names a built-in file-based entry (Whisper, Piper, Supertonic, Kokoro, E5) and keeps
// everything of it (id, names, kind, engine, texts) except its files, so the engines find the
// model where they look for it. File paths are served by the test model host; a file carries a
// digest (64 hex digits) or none (only a small file is then downloadable, as in the built-in
// catalogue).
//
// Read once at start-up, only in the test mode; never filled from settings or imported files.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "local_models/specs.h"

namespace vortell::local_models {

inline constexpr std::string_view kTestCatalogVariable = "VORTELL_TEST_LOCAL_CATALOG";

class TestCatalog {
public:
    // Errors: invalid_input naming what is wrong (the file is a test's own, so the text is plain).
    static Result<std::shared_ptr<const TestCatalog>> parse(std::string_view json_text);
    static Result<std::shared_ptr<const TestCatalog>> load(const std::filesystem::path& file);

    // The replacement entries, in the file's order; they view the catalogue's own storage.
    const std::vector<ModelSpec>& specs() const { return specs_; }

private:
    std::deque<std::string> strings_;
    std::deque<std::vector<FileSpec>> files_;
    std::vector<ModelSpec> specs_;
};

}  // namespace vortell::local_models
