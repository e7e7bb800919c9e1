// The stamp of a library's load: the library and the libraries it needs beside it, read from its
// own dynamic section, on the shipped sherpa-onnx library and on files that are not libraries.
#include "engine/audio/library_stamp.h"

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/audio/audio_support.h"
#include "engine/audio/resources.h"
#include "engine/audio/sherpa.h"

namespace vortell::engine::audio {
namespace {

constexpr const char* kRuntime = "libonnxruntime.so";

const LibraryStamp::Place* place_of(const LibraryStamp& stamp, const std::filesystem::path& path) {
    auto it = std::ranges::find(stamp.places, path, &LibraryStamp::Place::path);
    return it == stamp.places.end() ? nullptr : &*it;
}

// The shipped library as its load sees it: it needs the onnxruntime beside it, found through its
// "$ORIGIN" search path, which is the folder of the name it is loaded by (a link's, not its
// target's). The runtime moved away is part of the stamp by its absence, and its return changes
// the stamp again; the system's libraries it needs are looked for beside it only.
TEST(LibraryStamp, NamesTheRuntimeBesideTheLibraryPresentOrNot) {
    const auto shipped = bundled_sherpa_library();
    ASSERT_TRUE(shipped) << "scripts/bootstrap fetches the sherpa-onnx library";
    {
        auto opened = ::open(shipped->c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(opened, 0);
        const auto names = read_dynamic_names(opened);
        ::close(opened);
        ASSERT_TRUE(names);
        EXPECT_NE(std::ranges::find(names->needed, kRuntime), names->needed.end());
        EXPECT_EQ(names->rpath, "$ORIGIN");
        EXPECT_EQ(names->runpath, std::nullopt);
    }

    test::TempDir dir;
    const auto folder = dir.path() / "resources";
    std::filesystem::create_directories(folder);
    const auto library = folder / kSherpaLibraryFile;
    const auto runtime = folder / kRuntime;
    std::filesystem::copy_file(*shipped, library);
    std::filesystem::copy_file(shipped->parent_path() / kRuntime, runtime);

    const LibraryStamp whole = stamp_library(library);
    ASSERT_GE(whole.places.size(), 2u);
    EXPECT_EQ(whole.places.front().path, library);
    ASSERT_TRUE(place_of(whole, runtime));
    EXPECT_TRUE(place_of(whole, runtime)->stamp.present);
    EXPECT_EQ(place_of(whole, runtime)->stamp, stamp_of(runtime));
    // What the runtime needs is looked for too (its own "$ORIGIN"), and nowhere but beside them.
    EXPECT_TRUE(place_of(whole, folder / "librt.so.1")) << "the runtime's own needs are not looked at";
    for (const auto& p : whole.places) EXPECT_EQ(p.path.parent_path(), folder) << p.path;
    EXPECT_EQ(stamp_library(library), whole) << "the same files stamp the same";

    std::filesystem::rename(runtime, dir.path() / kRuntime);
    const LibraryStamp without = stamp_library(library);
    EXPECT_NE(without, whole);
    ASSERT_TRUE(place_of(without, runtime)) << "a missing runtime is not part of the stamp";
    EXPECT_FALSE(place_of(without, runtime)->stamp.present);
    EXPECT_EQ(without.places.front(), whole.places.front()) << "the library itself did not change";

    std::filesystem::copy_file(dir.path() / kRuntime, runtime);
    const LibraryStamp back = stamp_library(library);
    EXPECT_NE(back, without) << "the runtime's return is no change";
    EXPECT_TRUE(place_of(back, runtime)->stamp.present);

    // Loaded through a link in another folder, the library looks for its runtime in the link's.
    const auto other = dir.path() / "copy";
    std::filesystem::create_directories(other);
    std::filesystem::create_symlink(library, other / kSherpaLibraryFile);
    const LibraryStamp linked = stamp_library(other / kSherpaLibraryFile);
    ASSERT_TRUE(place_of(linked, other / kRuntime));
    EXPECT_FALSE(place_of(linked, other / kRuntime)->stamp.present);
    EXPECT_FALSE(place_of(linked, runtime));
}

// A file at the library's name that is no library, or a damaged one, is stamped alone: nothing of
// it is walked, whatever its bytes claim, and a pipe is not waited for.
TEST(LibraryStamp, AFileThatIsNoLibraryIsStampedAlone) {
    const auto shipped = bundled_sherpa_library();
    ASSERT_TRUE(shipped);
    std::vector<std::uint8_t> bytes(4096);
    {
        std::ifstream in(*shipped, std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())));
    }
    auto head = [&](std::size_t n) { return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n); };
    // The ELF header kept, every program header pointing past the end of the file.
    auto far_headers = head(4096);
    far_headers[0x20] = 0xff;  // e_phoff's low byte…
    far_headers[0x27] = 0x7f;  // …and its high one
    // The header's count of program headers past the bound of what is read.
    auto many_headers = head(4096);
    many_headers[0x38] = 0xff;
    many_headers[0x39] = 0xff;

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"an empty file", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"the ELF header alone", head(64)},
        {"the first 4 KiB of the library", head(4096)},
        {"program headers past the end", far_headers},
        {"too many program headers", many_headers},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / kSherpaLibraryFile;
        test::write_bytes(path, c.bytes);
        const LibraryStamp stamp = stamp_library(path);
        ASSERT_EQ(stamp.places.size(), 1u);
        EXPECT_EQ(stamp.places.front().stamp, stamp_of(path));
        std::filesystem::remove(path);
    }

    const auto pipe = dir.path() / "pipe.so";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(stamp_library(pipe).places.size(), 1u);
    const LibraryStamp missing = stamp_library(dir.path() / "missing.so");
    ASSERT_EQ(missing.places.size(), 1u);
    EXPECT_FALSE(missing.places.front().stamp.present);
}

}  // namespace
}  // namespace vortell::engine::audio
