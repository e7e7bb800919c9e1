// The guards every copy and every export go through: only a regular file of the user's opens, a
// copy is bounded by the bytes it reads and by the time its source brings none, and a new file
// replaces the old one whole or not at all, through a part of its own.
#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vortell::regular_file {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RegularFile, ACopyStopsAtItsLimitWhateverTheFileSays) {
    test::TempDir dir("regular-file");
    struct Case {
        std::size_t bytes;
        std::uint64_t limit;
        bool whole;
    } cases[] = {{0, 0, true},          {100000, 100000, true}, {100001, 100000, false},
                 {1, 0, false},         {70000, 200000, true},  {3 * PieceReader::kPieceBytes + 1, 1 << 20, true},
                 {(1 << 20) + 1, 1 << 20, false}};
    for (const auto& c : cases) {
        const auto from_path = dir / "from";
        std::string bytes(c.bytes, 'v');
        for (std::size_t i = 0; i < bytes.size(); i += 4099) bytes[i] = static_cast<char>('a' + i % 26);
        std::ofstream(from_path, std::ios::binary) << bytes;
        auto from = open_read(from_path).value();
        auto to = open_write(dir / "to").value();
        const auto copied = copy_at_most(from.fd(), to.fd(), c.limit);
        ASSERT_EQ(copied.has_value(), c.whole) << c.bytes << " of " << c.limit;
        if (c.whole) {
            EXPECT_EQ(*copied, c.bytes);
            EXPECT_EQ(read(dir / "to"), bytes);
        } else {
            EXPECT_EQ(copied.error().kind, CopyError::Kind::too_long);
        }
        // What was written never goes past the limit.
        EXPECT_LE(fs::file_size(dir / "to"), c.limit);
    }
    // A source that reports no size and reads on for ever.
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    auto to = open_write(dir / "to").value();
    const auto copied = copy_at_most(zero, to.fd(), 1 << 20);
    ::close(zero);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, CopyError::Kind::too_long);
    EXPECT_EQ(fs::file_size(dir / "to"), 1u << 20);
}

// A source that stops delivering bytes (a pipe here; a file of a network or FUSE file system whose
// server went away behaves the same for a read) ends the copy as stalled instead of holding it,
// having written what came before the stall; and the thread left in its read ends once the read
// returns.
TEST(RegularFile, ACopyOfASourceThatStopsBringingBytesEndsStalled) {
    test::TempDir dir("regular-file");
    // What came before the stall is written. A starved machine may keep the reading thread from
    // its first read for the whole limit, when the copy rightly has nothing: each such run is
    // tried again, and a copy that loses what it read fails every one of them.
    std::string written;
    int pipe_fds[2] = {-1, -1};
    for (int attempt = 0; attempt < 10 && written != "first"; ++attempt) {
        if (pipe_fds[0] >= 0) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
        }
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        ASSERT_EQ(::write(pipe_fds[1], "first", 5), 5);
        auto to = open_write(dir / "to").value();
        const auto copied = copy_at_most(pipe_fds[0], to.fd(), 1 << 20, std::chrono::milliseconds(200));
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind, CopyError::Kind::stalled);
        written = read(dir / "to");
        EXPECT_TRUE(written == "first" || written.empty()) << written;
    }
    EXPECT_EQ(written, "first") << "ten copies lost what their source brought before it stalled";
    // The reader's thread holds a copy of the read end: the pipe still has a reader until that
    // thread's read returns, and at the end of the stream it closes its copy.
    ::close(pipe_fds[0]);
    ASSERT_EQ(::write(pipe_fds[1], "late", 4), 4);
    ::close(pipe_fds[1]);
}

// The stall limit as the application ships it: 30 s, outside the test mode whatever the
// environment says (this process runs outside it), and said so to the user.
TEST(RegularFile, TheStallLimitIsThirtySecondsOutsideTheTestMode) {
    ASSERT_EQ(std::getenv("VORTELL_TEST_BRIDGE"), nullptr) << "this test runs outside the test mode";
    ::setenv("VORTELL_TEST_FILE_STALL_MS", "200", 1);
    EXPECT_EQ(stall_limit(), std::chrono::milliseconds(30'000));
    const AppError said = stalled("/mnt/share/x.txt");
    EXPECT_EQ(said.code, ErrorCode::io);
    EXPECT_NE(said.message.find(" 30 s."), std::string::npos) << said.message;
    ::unsetenv("VORTELL_TEST_FILE_STALL_MS");
}

// A link switched between a file of the user's and the process's environment while it is opened,
// thousands of times: every open that succeeds reads the user's file (the descriptor is checked,
// not only the path looked at before the open); and both were met, or the test proved nothing.
TEST(RegularFile, ALinkSwitchedWhileItIsOpenedNeverReadsAsTheUsersFile) {
    test::TempDir dir("regular-file");
    std::ofstream(dir / "mine.txt") << "mine";
    const fs::path link = dir / "x.txt";
    const fs::path spare = dir / "x.txt.new";
    fs::create_symlink(dir / "mine.txt", link);
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        // Each switch is a rename over the link, so the path always leads somewhere.
        for (bool environ = true; !done; environ = !environ) {
            std::error_code ec;
            fs::remove(spare, ec);
            fs::create_symlink(environ ? fs::path("/proc/self/environ") : dir / "mine.txt", spare, ec);
            if (!ec) fs::rename(spare, link, ec);
        }
    });
    std::size_t mine = 0, refused = 0, other = 0;
    std::vector<std::string> others;
    for (std::size_t opens = 0; opens < 200'000 && (opens < 20'000 || mine < 200 || refused < 200); ++opens) {
        auto opened = open_read(link);
        if (!opened) {
            if (opened.error().fault == Fault::kernel) ++refused;
            continue;
        }
        char buf[64];
        const ssize_t n = ::read(opened->fd(), buf, sizeof buf);
        if (n == 4 && std::string_view(buf, 4) == "mine") {
            ++mine;
        } else {
            ++other;
        }
    }
    done = true;
    flipper.join();
    std::printf("%zu opens read the user's file, %zu were refused, %zu read something else\n", mine, refused, other);
    EXPECT_EQ(other, 0u) << "an open read what the link led to after the look";
    EXPECT_GE(mine, 200u);
    EXPECT_GE(refused, 200u);
}

// Every path a user can name, by what lies at its end: only a regular file of the user's is
// opened, and the others are refused before they are opened.
TEST(RegularFile, OnlyARegularFileOfTheUsersOpens) {
    test::TempDir dir("regular-file");
    std::ofstream(dir / "mine.txt") << "mine";
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.txt");
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const std::string pipe_link = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
    const int mine_fd = ::open((dir / "mine.txt").c_str(), O_RDONLY | O_CLOEXEC);
    const std::string open_file_link = "/proc/self/fd/" + std::to_string(mine_fd);
    // A file the process holds open after its name went: no plain path leads to it any more.
    std::ofstream(dir / "gone.txt") << "gone";
    const int gone_fd = ::open((dir / "gone.txt").c_str(), O_RDONLY | O_CLOEXEC);
    fs::remove(dir / "gone.txt");
    const std::string gone_file_link = "/proc/self/fd/" + std::to_string(gone_fd);
    const std::string through_root = "/proc/self/root" + (dir / "mine.txt").string();
    struct Case {
        std::string what;
        fs::path leads_to;  // a link "x.txt" to it; empty: "mine.txt" itself
        std::optional<Fault> refused;
    } cases[] = {
        {"a file of the user's", "", std::nullopt},
        {"a link to a file of the user's", dir / "mine.txt", std::nullopt},
        {"the process's environment", "/proc/self/environ", Fault::kernel},
        {"the kernel's messages", "/proc/kmsg", Fault::kernel},
        {"a file of /proc that reads on", "/proc/self/pagemap", Fault::kernel},
        {"a file of /sys", "/sys/kernel/uevent_seqnum", Fault::kernel},
        {"a device", "/dev/zero", Fault::kernel},
        {"a terminal of /dev/pts", "/dev/ptmx", Fault::kernel},
        {"an open pipe, through /proc", pipe_link, Fault::kernel},
        {"an open file of the user's, through /proc", open_file_link, std::nullopt},
        {"a file of the user's, through /proc's link to the root", through_root, std::nullopt},
        {"an open file of no folder's, through /proc", gone_file_link, Fault::kernel},
        {"a named pipe", dir / "fifo.txt", Fault::not_regular},
        {"a folder", dir / "folder.txt", Fault::not_regular},
    };
    for (const auto& c : cases) {
        if (!c.leads_to.empty() && !fs::exists(c.leads_to)) continue;  // not on every kernel
        const fs::path path = c.leads_to.empty() ? dir / "mine.txt" : dir / "x.txt";
        std::error_code ec;
        fs::remove(dir / "x.txt", ec);
        if (!c.leads_to.empty()) fs::create_symlink(c.leads_to, dir / "x.txt");
        const auto opened = open_read(path);
        const auto looked = look(path);
        ASSERT_EQ(opened.has_value(), !c.refused) << c.what;
        ASSERT_EQ(looked.has_value(), !c.refused) << c.what;
        if (c.refused) {
            EXPECT_EQ(opened.error().fault, *c.refused) << c.what;
            EXPECT_EQ(looked.error().fault, *c.refused) << c.what;
            const auto said = refusal(path, opened.error());
            ASSERT_TRUE(said) << c.what;
            EXPECT_EQ(said->code, ErrorCode::invalid_input) << c.what;
        } else {
            EXPECT_EQ(opened->size_bytes(), 4u) << c.what;
            EXPECT_EQ(*looked, 4u) << c.what;
        }
    }
    // A tmpfs of the user's is no kernel file system, also when it is mounted under /dev.
    if (fs::is_directory("/dev/shm")) {
        const fs::path shm = fs::path("/dev/shm") / ("vortell-test-" + std::to_string(::getpid()));
        std::ofstream(shm) << "shm";
        const auto opened = open_read(shm);
        std::error_code gone;
        fs::remove(shm, gone);
        ASSERT_TRUE(opened) << static_cast<int>(opened.error().fault);
    }
    ::close(mine_fd);
    ::close(gone_fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(open_read(dir / "missing.txt").error().fault, Fault::system);
}

// The names in `dir`, sorted.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RegularFile, AReplacementIsWholeOrAbsent) {
    test::TempDir dir("regular-file");
    const auto target = dir / "calls.csv";
    std::ofstream(target) << "old";
    // A file of the user's that only looks like a part: never taken over, never removed.
    std::ofstream(dir / "calls.csv.part") << "the user's";
    auto write = [](Replacement& r, std::string_view text) { ASSERT_EQ(::write(r.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size())); };
    const std::vector<std::string> before = listing(dir.path());
    {
        auto r = Replacement::begin(target).value();
        EXPECT_EQ(r.part().parent_path(), dir.path());
        EXPECT_TRUE(is_part_name(r.part().filename().string())) << r.part();
        write(r, "new, half");
        EXPECT_EQ(read(target), "old");
    }  // dropped without a commit
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(listing(dir.path()), before);

    auto r = Replacement::begin(target).value();
    write(r, "new");
    ASSERT_TRUE(r.commit());
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_EQ(read(dir / "calls.csv.part"), "the user's");

    // Any name the file system takes: 255 bytes (126 Romanian letters of two bytes and ".csv"),
    // which has no room for a suffix.
    std::string long_name;
    for (int i = 0; i < 125; ++i) long_name += "ă";
    long_name += "a.csv";
    ASSERT_EQ(long_name.size(), 255u);
    auto long_one = Replacement::begin(dir / long_name).value();
    write(long_one, "long");
    ASSERT_TRUE(long_one.commit());
    EXPECT_EQ(read(dir / long_name), "long");

    // A link is replaced itself, never what it leads to.
    std::ofstream(dir / "elsewhere") << "kept";
    fs::create_symlink(dir / "elsewhere", dir / "link.csv");
    auto through = Replacement::begin(dir / "link.csv").value();
    write(through, "mine");
    ASSERT_TRUE(through.commit());
    EXPECT_FALSE(fs::is_symlink(dir / "link.csv"));
    EXPECT_EQ(read(dir / "link.csv"), "mine");
    EXPECT_EQ(read(dir / "elsewhere"), "kept");

    // A folder is no target: refused before a part exists, and again if one appears meanwhile.
    fs::create_directory(dir / "folder.csv");
    const auto with_folder = listing(dir.path());
    const auto refused = Replacement::begin(dir / "folder.csv");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, Fault::not_regular);
    EXPECT_EQ(listing(dir.path()), with_folder);
    auto late = Replacement::begin(dir / "late.csv").value();
    fs::create_directory(dir / "late.csv");
    const auto committed = late.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().fault, Fault::not_regular);
    EXPECT_TRUE(fs::is_directory(dir / "late.csv"));
    EXPECT_FALSE(fs::exists(late.part()));

    // Nothing is written into a folder of the kernel's file systems.
    const auto in_proc = Replacement::begin("/proc/self/vortell-test.csv");
    ASSERT_FALSE(in_proc);
    EXPECT_EQ(in_proc.error().fault, Fault::kernel);
}

// What a stopped run left: its parts go, every other file stays.
// A file the user chose to write is judged by what its links lead to: saving over a link to a file
// of the user's writes that file (the link stays), a link to a device, a file of /proc or a pipe
// is refused before anything is written.
TEST(RegularFile, AWriteThroughALinkGoesToTheFileItLeadsTo) {
    test::TempDir dir("regular-file");
    const fs::path real = fs::canonical(dir.path());
    std::ofstream(real / "mine.csv") << "old";
    ASSERT_EQ(::mkfifo((real / "fifo").c_str(), 0600), 0);
    fs::create_directory(real / "sub");
    const struct {
        std::string what;
        fs::path link_to;  // a link "chosen.csv" to it; empty: the path itself is chosen
        fs::path chosen;
        std::variant<fs::path, Fault> answer;
    } cases[] = {
        {"a file of the user's", "", real / "mine.csv", real / "mine.csv"},
        {"a new file", "", real / "new.csv", real / "new.csv"},
        {"a link to a file of the user's", real / "mine.csv", real / "chosen.csv", real / "mine.csv"},
        {"a link to a file yet to be made", real / "sub" / "later.csv", real / "chosen.csv", real / "sub" / "later.csv"},
        {"a file through /proc's link to the root", "", "/proc/self/root" + (real / "mine.csv").string(), real / "mine.csv"},
        {"a new file through /proc's link to the root", "", "/proc/self/root" + (real / "n.csv").string(), real / "n.csv"},
        {"a link to /dev/null", "/dev/null", real / "chosen.csv", Fault::kernel},
        {"a link to the process's environment", "/proc/self/environ", real / "chosen.csv", Fault::kernel},
        {"a link to a named pipe", real / "fifo", real / "chosen.csv", Fault::not_regular},
        {"a link to a folder", real / "sub", real / "chosen.csv", Fault::not_regular},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(real / "chosen.csv", ec);
        if (!c.link_to.empty()) fs::create_symlink(c.link_to, real / "chosen.csv");
        const auto to = file_to_write(c.chosen);
        if (const auto* path = std::get_if<fs::path>(&c.answer)) {
            ASSERT_TRUE(to) << c.what << ": " << static_cast<int>(to.error().fault);
            EXPECT_EQ(*to, *path) << c.what;
        } else {
            ASSERT_FALSE(to) << c.what << ": " << *to;
            EXPECT_EQ(to.error().fault, std::get<Fault>(c.answer)) << c.what;
        }
    }
    // Written through the link: the file it leads to has the new bytes, the link is still a link.
    fs::remove(real / "chosen.csv");
    fs::create_symlink(real / "mine.csv", real / "chosen.csv");
    auto out = Replacement::begin(file_to_write(real / "chosen.csv").value()).value();
    ASSERT_EQ(::write(out.fd(), "new", 3), 3);
    ASSERT_TRUE(out.commit());
    EXPECT_TRUE(fs::is_symlink(real / "chosen.csv"));
    EXPECT_EQ(read(real / "mine.csv"), "new");
}

// The application's own file, made anew (`create_own`), written whole (`write_whole`) or made its
// own to be appended to (`open_own_copied`), when its name is a second name of a file of the
// user's, a link to one, or nothing: the user's file keeps its bytes and its one name, the
// application's name holds a file of its own with what it wrote.
TEST(RegularFile, AnOwnFileIsNeverWrittenThroughAnotherName) {
    test::TempDir dir("regular-file");
    const fs::path users = dir / "users.txt";
    const fs::path own = dir / "own.txt";
    const struct {
        std::string how;
        std::function<bool(const fs::path&)> write;
        std::string written;  // what the own name then holds, where it was a second name of the user's file
    } writers[] = {
        {"made anew", [](const fs::path& p) { auto f = create_own(p); return f && ::write(f->fd(), "mine", 4) == 4; },
         "mine"},
        {"written whole", [](const fs::path& p) { return write_whole(p, "mine").has_value(); }, "mine"},
        {"appended to",
         [](const fs::path& p) {
             auto f = open_own_copied(p, O_WRONLY | O_APPEND, 1 << 20);
             return f && ::write(f->fd(), "+mine", 5) == 5;
         },
         "the user's+mine"},
    };
    enum class At { hard_link, symlink, nothing };
    for (const auto& w : writers) {
        for (const At at : {At::hard_link, At::symlink, At::nothing}) {
            std::error_code ec;
            fs::remove(own, ec);
            fs::remove(users, ec);
            std::ofstream(users) << "the user's";
            if (at == At::hard_link) fs::create_hard_link(users, own);
            if (at == At::symlink) fs::create_symlink(users, own);
            const auto done = w.write(own);
            const std::string what =
                w.how + (at == At::hard_link ? ", a hard link" : at == At::symlink ? ", a link" : ", nothing");
            EXPECT_EQ(read(users), "the user's") << what;
            EXPECT_EQ(fs::hard_link_count(users), 1u) << what;
            if (at == At::symlink && w.how == "appended to") {
                // A link is no file of its own: left as it is, nothing written.
                EXPECT_FALSE(done) << what;
                EXPECT_TRUE(fs::is_symlink(own)) << what;
                continue;
            }
            if (at == At::nothing && w.how == "appended to") {
                EXPECT_FALSE(done) << what;  // never created
                EXPECT_FALSE(fs::exists(own)) << what;
                continue;
            }
            ASSERT_TRUE(done) << what;
            EXPECT_FALSE(fs::is_symlink(own)) << what;
            EXPECT_EQ(fs::hard_link_count(own), 1u) << what;
            EXPECT_EQ(read(own), at == At::hard_link ? w.written : std::string("mine")) << what;
        }
    }
    // A folder at the name stays.
    fs::remove(own);
    fs::create_directory(own);
    EXPECT_FALSE(create_own(own));
    EXPECT_FALSE(write_whole(own, "mine"));
    EXPECT_FALSE(open_own_copied(own, O_WRONLY | O_APPEND, 1 << 20));
    EXPECT_TRUE(fs::is_directory(own));
    // A second name of a file longer than the copy may be: left as it is, nothing written.
    fs::remove(own);
    fs::create_hard_link(users, own);
    EXPECT_FALSE(open_own_copied(own, O_WRONLY | O_APPEND, 4));
    EXPECT_EQ(fs::hard_link_count(users), 2u);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"own.txt", "users.txt"}));
}

TEST(RegularFile, TheLeftPartsOfAStoppedRunAreRemoved) {
    test::TempDir dir("regular-file");
    std::ofstream(dir / ".vortell-ab12cd34.tmp") << "left";
    std::ofstream(dir / ".vortell-AB12CD34.tmp") << "not ours";
    std::ofstream(dir / "doc.txt.part") << "not ours either";
    std::ofstream(dir / "doc.txt") << "kept";
    EXPECT_EQ(remove_parts(dir.path()), 1u);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{".vortell-AB12CD34.tmp", "doc.txt", "doc.txt.part"}));
}

}  // namespace
}  // namespace vortell::regular_file
