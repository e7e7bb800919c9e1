// Loading the speech model: the file check, remembered per file, and the library's layout.
#include "engine/audio/silero.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/audio/audio_support.h"
#include "engine/audio/resources.h"
#include "source_tree.h"
#include "thread_times.h"
#include "wait.h"

namespace vortell::engine::audio {
namespace {

// The kernel's count of what is done to one file (inotify): opens and reads, whoever makes them.
class FileWatch {
public:
    explicit FileWatch(const std::filesystem::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~FileWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    bool ok() const { return fd_ >= 0; }
    // The opens and reads seen since the last call.
    std::pair<int, int> opens_and_reads() {
        int opens = 0, reads = 0;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_OPEN) ++opens;
                if (e->mask & IN_ACCESS) ++reads;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return {opens, reads};
    }

private:
    int fd_;
};

// Puts `bytes` at `path` as a new file (a repair or a copy: a file of its own, renamed into place).
void replace_with(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    const auto next = path.string() + ".new";
    test::write_bytes(next, bytes);
    std::filesystem::rename(next, path);
}

// What is not the shipped model is refused, and the verdict is kept while the file stays the same
// (not read again for every call); a file of another size is refused before a byte of it is read,
// and a pipe without waiting for a writer. Once repaired (the file replaced, or rewritten in place),
// it is checked anew and taken.
TEST(Silero, AModelFileThatIsNotTheShippedOneIsRefusedUntilItIsRepaired) {
    const auto shipped = bundled_model();
    ASSERT_TRUE(shipped) << "silero_vad_v5.onnx is missing (scripts/bootstrap fetches it)";
    const auto bytes = test::read_bytes(*shipped);
    ASSERT_EQ(bytes.size(), kSileroModelBytes);
    test::TempDir dir;

    const auto small = dir.path() / "small.onnx";
    test::write_bytes(small, std::vector<std::uint8_t>(1000, 7));
    // Ten gigabytes of a disk's worth (a sparse file): nothing of it is read.
    const auto huge = dir.path() / "huge.onnx";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{10} << 30), 0);
        ::close(fd);
    }
    const auto forged = dir.path() / "forged.onnx";
    test::write_bytes(forged, std::vector<std::uint8_t>(kSileroModelBytes, 7));
    const auto pipe = dir.path() / "pipe.onnx";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto missing = dir.path() / "missing.onnx";

    struct Case {
        std::filesystem::path path;
        std::string starts, ends;
        bool read;  // the check reads it (its size is the shipped one)
    };
    const Case cases[] = {
        {small, small.string() + " are 1000 octeți, nu 2327524", "", false},
        {huge, huge.string() + " are 10737418240 octeți, nu 2327524", "", false},
        {forged, forged.string() + " are suma ", ", nu cea așteptată", true},
        {pipe, "nu pot citi " + pipe.string() + ": nu este un fișier obișnuit", "", false},
        {missing, "nu pot citi " + missing.string() + ": ", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        std::optional<FileWatch> watch;
        if (std::filesystem::is_regular_file(c.path)) watch.emplace(c.path);
        const auto r = verify_model(c.path);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
        EXPECT_TRUE(r.error().ends_with(c.ends)) << r.error();
        if (watch) {
            ASSERT_TRUE(watch->ok());
            const auto [opens, reads] = watch->opens_and_reads();
            EXPECT_EQ(opens, 1);
            EXPECT_EQ(reads > 0, c.read) << reads << " reads";
            // Asked again about the same file: the verdict it had, without a look inside.
            EXPECT_EQ(verify_model(c.path).error(), r.error());
            EXPECT_EQ(watch->opens_and_reads(), std::make_pair(0, 0));
        }
    }
    // Loading goes through the same check, before the library is touched.
    EXPECT_EQ(Silero::load(small, 0.5f).error(), verify_model(small).error());

    // Repaired: the shipped model copied over the small one (a new file), and the forged one
    // rewritten in place.
    replace_with(small, bytes);
    EXPECT_TRUE(verify_model(small)) << verify_model(small).error();
    {
        const int fd = ::open(forged.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        // As a restore that keeps a file's own time would: the times differ from the damaged
        // file's whichever tick of the clock the two writes fell in.
        timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 86400, 0}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    EXPECT_TRUE(verify_model(forged)) << verify_model(forged).error();
    // Damaged again later: a good verdict is no more kept for another file than a bad one.
    replace_with(small, std::vector<std::uint8_t>(1000, 7));
    EXPECT_FALSE(verify_model(small));
}

// One check per model file: callers that come at once (a call arriving during the speech model's
// preload at start-up) and callers after them take the first one's outcome; the file is opened and
// read by one of them only.
TEST(Silero, CallersOfOneModelFileReadItOnce) {
    const auto shipped = bundled_model();
    ASSERT_TRUE(shipped) << "silero_vad_v5.onnx is missing (scripts/bootstrap fetches it)";
    test::TempDir dir;
    const auto copy = dir.path() / "silero_vad_v5.onnx";
    test::write_bytes(copy, test::read_bytes(*shipped));
    FileWatch watch(copy);
    ASSERT_TRUE(watch.ok());
    constexpr int kCallers = 8;
    std::atomic<int> ready{0}, good{0};
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&] {
                ++ready;
                while (ready.load() < kCallers) std::this_thread::yield();
                if (verify_model(copy)) ++good;
            });
        }
    }
    EXPECT_TRUE(verify_model(copy));
    EXPECT_EQ(good.load(), kCallers);
    EXPECT_EQ(watch.opens_and_reads().first, 1);
}

// Copies `from` to `path` as a new file renamed into place, as an install or a repair puts a
// library: the one loaded before keeps its own mapping.
void replace_with_copy(const std::filesystem::path& path, const std::filesystem::path& from) {
    const auto next = path.string() + ".new";
    std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(next, path);
}

// The tests that set the process's resource folder (once per process): each has its own CTest
// entry, which runs it alone, and in the program's own run it skips. The folder is the test's own,
// empty, with the shipped model and library at hand to copy in.
class SileroAlone : public testing::Test {
protected:
    void SetUp() override {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string self = fmt::format("{}.{}", test->test_suite_name(), test->name());
        if (GTEST_FLAG_GET(filter) != self) GTEST_SKIP() << "runs alone (its own CTest entry)";
        ASSERT_TRUE(shipped_model && shipped_library) << "scripts/bootstrap fetches the model and the library";
        std::filesystem::create_directories(resources);
        set_resource_dir(dir.path());
    }

    const std::optional<std::filesystem::path> shipped_model = bundled_model();
    const std::optional<std::filesystem::path> shipped_library = bundled_sherpa_library();
    test::TempDir dir;
    const std::filesystem::path resources = dir.path() / "resources";
    const std::filesystem::path model = resources / kSileroModelFile;
    const std::filesystem::path library = resources / kSherpaLibraryFile;
};

// A speech model that could not be loaded is loaded once its files are put right, without a
// restart, each fault reported as long as it stays (the damaged file not read again meanwhile):
// a damaged model; the missing library; a library that loads but cannot make the model (it brings
// no onnxruntime), replaced by the real one, which is then the one tried although the first is
// still the process's only load; that library without the onnxruntime it loads from beside itself;
// and the onnxruntime copied in afterwards, which the next load takes and keeps while the model
// holds it, whatever its file becomes.
TEST_F(SileroAlone, AFailedLoadIsTriedAgainOnceItsFilesAreRepaired) {
    auto damaged = test::read_bytes(*shipped_model);
    damaged[damaged.size() / 2] ^= 0xff;
    test::write_bytes(model, damaged);
    ASSERT_EQ(bundled_model(), model);
    ASSERT_FALSE(bundled_sherpa_library());

    const auto bad = shared_silero_model(model);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with(model.string() + " are suma ")) << bad.error();
    FileWatch watch(model);
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(shared_silero_model(model).error(), bad.error());
    EXPECT_EQ(settled_silero_model(model)->error(), bad.error());
    EXPECT_EQ(watch.opens_and_reads(), std::make_pair(0, 0)) << "the damaged model was read again unchanged";

    replace_with(model, test::read_bytes(*shipped_model));
    const auto no_library = shared_silero_model(model);
    ASSERT_FALSE(no_library);
    EXPECT_EQ(no_library.error(), "biblioteca libsherpa-onnx-c-api.so lipsește");
    EXPECT_EQ(shared_silero_model(model).error(), no_library.error());

    replace_with_copy(library, VORTELL_TEST_FAKE_SHERPA);
    const auto unmade = shared_silero_model(model);
    ASSERT_FALSE(unmade);
    EXPECT_EQ(unmade.error(), fmt::format("sherpa-onnx nu a putut încărca {}: onnxruntime lipsește", model.string()));
    EXPECT_EQ(shared_silero_model(model).error(), unmade.error());
    EXPECT_EQ(settled_silero_model(model)->error(), unmade.error());

    replace_with_copy(library, *shipped_library);
    const auto no_runtime = shared_silero_model(model);
    ASSERT_FALSE(no_runtime);
    EXPECT_TRUE(no_runtime.error().starts_with(
        fmt::format("biblioteca sherpa-onnx {} nu se poate încărca: libonnxruntime.so: cannot open shared object file",
                    library.string())))
        << no_runtime.error();
    EXPECT_EQ(shared_silero_model(model).error(), no_runtime.error());

    std::filesystem::copy_file(shipped_library->parent_path() / "libonnxruntime.so", resources / "libonnxruntime.so");
    const auto loaded = shared_silero_model(model);
    ASSERT_TRUE(loaded) << loaded.error();
    auto silero = Silero::over(*loaded, 0.5f);
    ASSERT_TRUE(silero) << silero.error();
    const std::vector<std::int16_t> silence(320, 0);
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(silero->push(silence));
    EXPECT_EQ(silero->windows(), 5u);
    ASSERT_TRUE(settled_silero_model(model) && *settled_silero_model(model));
    EXPECT_EQ(settled_silero_model(model)->value().get(), loaded->get());

    // Held by the model now, the library is the one every load gets, whatever its file becomes.
    const auto generation = SherpaLibrary::shared().value()->generation();
    EXPECT_EQ(SherpaLibrary::held_generation(), generation);
    replace_with_copy(library, VORTELL_TEST_FAKE_SHERPA);
    const auto kept = SherpaLibrary::shared();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ((*kept)->generation(), generation);
}

// A library that could not make the model but that the loader keeps mapped (one marked never to be
// unloaded) is not given again for the changed file at its path, which a dlopen of that path would
// do: the load says the change is taken at the next start.
TEST_F(SileroAlone, ALibraryThatStaysMappedIsNotTakenForItsChangedFile) {
    test::write_bytes(model, test::read_bytes(*shipped_model));
    replace_with_copy(library, VORTELL_TEST_FAKE_SHERPA_NODELETE);
    const auto unmade = shared_silero_model(model);
    ASSERT_FALSE(unmade);
    EXPECT_EQ(unmade.error(), fmt::format("sherpa-onnx nu a putut încărca {}: onnxruntime lipsește", model.string()));

    std::filesystem::copy_file(shipped_library->parent_path() / "libonnxruntime.so", resources / "libonnxruntime.so");
    replace_with_copy(library, *shipped_library);
    const auto stuck = shared_silero_model(model);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), fmt::format("biblioteca sherpa-onnx {} s-a schimbat, dar cea încărcată înainte nu s-a "
                                         "putut descărca; se folosește după o repornire",
                                         library.string()));
    EXPECT_EQ(shared_silero_model(model).error(), stuck.error());
}

TEST(Silero, TheShippedModelLoadsAndJudgesFrames) {
    auto lib = SherpaLibrary::shared();
    if (!lib) GTEST_SKIP() << "the sherpa-onnx library cannot be loaded: " << lib.error();
    EXPECT_EQ((*lib)->version(), "1.13.4");
    EXPECT_NE((*lib)->symbol("SherpaOnnxGetGitSha1"), nullptr);
    const auto model = bundled_model();
    ASSERT_TRUE(model) << "silero_vad_v5.onnx is missing (scripts/bootstrap fetches it)";
    ASSERT_TRUE(verify_model(*model));
    auto silero = Silero::load(*lib, *model, 0.55f);
    ASSERT_TRUE(silero) << silero.error();
    const std::vector<std::int16_t> silence(320, 0);
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(silero->push(silence));
    EXPECT_EQ(silero->windows(), 10u);  // 16 × 320 = 10 × 512
    Silero moved = std::move(*silero);
    EXPECT_FALSE(moved.push(silence));
}

// Calls share one loaded model: two detectors over it, fed different speech from two threads at
// once, must judge every window exactly as detectors with models of their own do.
TEST(Silero, DetectorsSharingOneModelJudgeAsDetectorsWithTheirOwn) {
    auto lib = SherpaLibrary::shared();
    if (!lib) GTEST_SKIP() << "the sherpa-onnx library cannot be loaded: " << lib.error();
    if (!test::have("espeak-ng") || !test::have("sox")) GTEST_SKIP() << "espeak-ng and sox are needed";
    const auto path = bundled_model();
    ASSERT_TRUE(path);
    const std::vector<std::vector<std::int16_t>> audio = {
        test::speak("ro", "Bună ziua, aș dori o programare pentru mâine dimineață."),
        test::speak("en", "Hello, I would like to book a table for two tonight."),
    };
    ASSERT_FALSE(audio[0].empty());
    ASSERT_FALSE(audio[1].empty());

    // Probabilities of every window, and the speech decision after every frame.
    struct Trace {
        std::vector<float> probability;
        std::vector<bool> detected;
        bool operator==(const Trace&) const = default;
    };
    auto feed = [](Silero& s, const std::vector<std::int16_t>& samples, Trace& t) {
        std::vector<std::int16_t> padded(8000, 0);  // silence before and after the phrase
        padded.insert(padded.end(), samples.begin(), samples.end());
        padded.resize(padded.size() + 8000, 0);
        for (std::size_t at = 0; at + 320 <= padded.size(); at += 320) {
            const std::uint64_t before = s.windows();
            t.detected.push_back(s.push(std::span(padded).subspan(at, 320)));
            if (s.windows() != before) t.probability.push_back(s.probability());
        }
    };

    std::vector<Trace> own(2), shared(2);
    for (std::size_t i = 0; i < 2; ++i) {
        auto model = SileroModel::open(*lib, *path);
        ASSERT_TRUE(model) << model.error();
        auto s = Silero::over(*model, 0.55f);
        ASSERT_TRUE(s) << s.error();
        feed(*s, audio[i], own[i]);
    }
    auto one = SileroModel::shared(*lib, *path);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(SileroModel::shared(*lib, *path)->get(), one->get());
    std::vector<Silero> detectors;
    for (std::size_t i = 0; i < 2; ++i) {
        auto s = Silero::over(*one, 0.55f);
        ASSERT_TRUE(s) << s.error();
        detectors.push_back(std::move(*s));
    }
    {
        std::jthread a([&] { feed(detectors[0], audio[0], shared[0]); });
        std::jthread b([&] { feed(detectors[1], audio[1], shared[1]); });
    }
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(shared[i], own[i]) << "phrase " << i;
        // Real speech in the middle, silence at the start: the model sees both.
        EXPECT_LT(own[i].probability.front(), 0.2f);
        EXPECT_GT(*std::ranges::max_element(own[i].probability), 0.9f);
        EXPECT_TRUE(std::ranges::find(own[i].detected, true) != own[i].detected.end());
        EXPECT_FALSE(own[i].detected.back()) << "speech must end in the closing silence";
    }
}

}  // namespace
}  // namespace vortell::engine::audio
