// Child processes against real programs (sh, sleep): output read line by line, how a child
// ended, programs that cannot start, and that no process of the child's group outlives its
// handle, its own exit or the thread that spawned it.
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/process/process.h"
#include "platform/runtime/run_support.h"
#include "wait.h"

namespace vortell::platform::process {
namespace {

namespace asio = boost::asio;
using runtime::testing::run_to_end;

struct Output {
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::expected<ExitStatus, std::error_code> status;
};

// Runs `sh -c script` to its end, collecting both streams.
Output run_sh(asio::io_context& io, const std::string& script, std::size_t max_line = 1024) {
    auto child = Child::spawn(io.get_executor(), {.program = "/bin/sh", .args = {"-c", script}});
    EXPECT_TRUE(child) << child.error().message();
    Output o;
    auto task = [&]() -> asio::awaitable<void> {
        auto collect_out = [&o](std::string l) {
            o.out.push_back(std::move(l));
            return true;
        };
        auto collect_err = [&o](std::string l) {
            o.err.push_back(std::move(l));
            return true;
        };
        co_await read_lines(child->take_stdout(), max_line, collect_out);
        co_await read_lines(child->take_stderr(), max_line, collect_err);
        o.status = co_await child->wait();
    };
    run_to_end(io, task());
    return o;
}

// True once `pid` no longer runs (gone, or a zombie nobody has reaped yet), waiting a bounded while.
bool gone(pid_t pid) {
    return vortell::test::eventually([pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    });
}

TEST(Child, ReadsBothStreamsLineByLineAndReportsHowItEnded) {
    asio::io_context io;
    auto o = run_sh(io, "echo one; echo two >&2; printf 'a\\r\\nbbbbbb\\n\\nlast'; exit 3", 4);
    EXPECT_EQ(o.out, (std::vector<std::string>{"one", "a", "bbbb", "bb", "", "last"}));
    EXPECT_EQ(o.err, (std::vector<std::string>{"two"}));
    ASSERT_TRUE(o.status);
    EXPECT_EQ(*o.status, (ExitStatus{3, std::nullopt}));

    auto killed = run_sh(io, "kill -TERM $$");
    ASSERT_TRUE(killed.status);
    EXPECT_EQ(*killed.status, (ExitStatus{std::nullopt, SIGTERM}));
}

TEST(Child, ProgramsThatCannotStartGiveTheSystemsReason) {
    asio::io_context io;
    const auto dir = std::filesystem::temp_directory_path() / ("vortell-process-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const auto plain = dir / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0600);

    struct Case {
        std::filesystem::path program;
        std::errc expected;
    } cases[] = {{dir / "missing", std::errc::no_such_file_or_directory}, {plain, std::errc::permission_denied}};
    for (const auto& c : cases) {
        auto child = Child::spawn(io.get_executor(), {.program = c.program});
        ASSERT_FALSE(child) << c.program;
        EXPECT_TRUE(child.error() == c.expected) << c.program << ": " << child.error().message();
    }
    std::filesystem::remove_all(dir);
}

TEST(Child, NoDescriptorOfOursLeaksIntoTheChild) {
    asio::io_context io;
    const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    auto o = run_sh(io, "if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo leaked; else echo clean; fi");
    ::close(leaky);
    EXPECT_EQ(o.out, (std::vector<std::string>{"clean"}));
}

TEST(Child, TheWholeGroupDiesWithTheHandleOrWithTheChild) {
    asio::io_context io;
    // The handle goes while the child and its own child still run.
    pid_t grandchild = 0;
    {
        auto child = Child::spawn(io.get_executor(), {.program = "/bin/sh", .args = {"-c", "sleep 300 & echo $!; wait"}});
        ASSERT_TRUE(child);
        auto first = [&]() -> asio::awaitable<void> {
            auto take = [&grandchild](std::string l) {
                grandchild = std::stoi(l);
                return false;
            };
            co_await read_lines(child->take_stdout(), 64, take);
        };
        run_to_end(io, first());
        ASSERT_GT(grandchild, 0);
    }
    EXPECT_TRUE(gone(grandchild));

    // The child exits by itself and leaves a process of its group behind.
    grandchild = 0;
    auto child = Child::spawn(io.get_executor(), {.program = "/bin/sh", .args = {"-c", "sleep 300 & echo $!; exit 0"}});
    ASSERT_TRUE(child);
    std::expected<ExitStatus, std::error_code> status;
    auto both = [&]() -> asio::awaitable<void> {
        auto take = [&grandchild](std::string l) {
            grandchild = std::stoi(l);
            return false;
        };
        co_await read_lines(child->take_stdout(), 64, take);
        status = co_await child->wait();
    };
    run_to_end(io, both());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_TRUE(gone(grandchild));
}

// A document handed over as standard input (a memfd, as the PDF reader gets it), and the limits
// a child that reads hostile input runs under: a busy loop ends by the CPU limit, an allocation
// past the address-space limit fails, and no core file is written.
TEST(Child, ReadsAHandedOverDescriptorAndRunsUnderItsLimits) {
    asio::io_context io;
    const int doc = ::memfd_create("vortell-test-doc", MFD_CLOEXEC);
    ASSERT_GE(doc, 0);
    ASSERT_EQ(::write(doc, "from the memfd\n", 15), 15);
    ASSERT_EQ(::lseek(doc, 0, SEEK_SET), 0);
    auto run = [&](SpawnOptions options) {
        auto child = Child::spawn(io.get_executor(), options);
        EXPECT_TRUE(child) << child.error().message();
        Output o;
        auto task = [&]() -> asio::awaitable<void> {
            auto collect = [&o](std::string l) {
                o.out.push_back(std::move(l));
                return true;
            };
            co_await read_lines(child->take_stdout(), 1024, collect);
            o.status = co_await child->wait();
        };
        run_to_end(io, task());
        return o;
    };

    auto cat = run({.program = "/bin/cat", .capture_stderr = false, .stdin_fd = doc});
    ::close(doc);
    EXPECT_EQ(cat.out, (std::vector<std::string>{"from the memfd"}));

    SpawnOptions busy{.program = "/bin/sh", .args = {"-c", "ulimit -c; while :; do :; done"}};
    busy.limits = {.cpu = std::chrono::seconds(1), .core_dumps = false};
    auto spun = run(busy);
    EXPECT_EQ(spun.out, (std::vector<std::string>{"0"}));  // core files off
    ASSERT_TRUE(spun.status);
    ASSERT_TRUE(spun.status->signal);
    EXPECT_TRUE(*spun.status->signal == SIGXCPU || *spun.status->signal == SIGKILL) << *spun.status->signal;

    // 256 MiB wanted under a 128 MiB address space.
    SpawnOptions greedy{.program = "/usr/bin/python3",
                        .args = {"-c", "import sys\ntry:\n x = bytearray(256 << 20)\nexcept MemoryError:\n print('refused')"}};
    greedy.limits.address_space_bytes = std::size_t{128} << 20;
    auto refused = run(greedy);
    EXPECT_EQ(refused.out, (std::vector<std::string>{"refused"}));
}

// The parent-death signal follows the spawning thread: a child spawned from a thread that ends
// is killed with it (which is why children are spawned from long-lived runtime threads).
TEST(Child, DiesWithTheThreadThatSpawnedIt) {
    asio::io_context io;
    std::optional<Child> child;
    std::thread([&] {
        auto spawned = Child::spawn(io.get_executor(), {.program = "/bin/sleep", .args = {"300"}});
        if (spawned) child.emplace(std::move(*spawned));
    }).join();
    ASSERT_TRUE(child);
    std::expected<ExitStatus, std::error_code> status;
    auto wait = [&]() -> asio::awaitable<void> { status = co_await child->wait(); };
    run_to_end(io, wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{std::nullopt, SIGKILL}));
}

TEST(FindInPath, TakesTheFirstExecutableFileOfAnAbsoluteFolder) {
    const auto root = std::filesystem::temp_directory_path() / ("vortell-path-" + std::to_string(std::random_device{}()));
    for (const char* d : {"a", "b", "c", "d"}) std::filesystem::create_directories(root / d);
    std::ofstream(root / "a" / "tool") << "x";  // not executable
    ::chmod((root / "a" / "tool").c_str(), 0644);
    std::filesystem::create_directories(root / "b" / "tool");  // a folder of that name
    std::ofstream(root / "c" / "tool") << "#!/bin/sh\n";
    ::chmod((root / "c" / "tool").c_str(), 0755);
    std::ofstream(root / "d" / "tool") << "#!/bin/sh\n";
    ::chmod((root / "d" / "tool").c_str(), 0755);
    const std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string(),
                      d = (root / "d").string();

    struct Case {
        std::string name;
        std::string path;
        std::optional<std::filesystem::path> expected;
    } cases[] = {
        {"tool", a + ":" + b + "::" + c + ":" + d, root / "c" / "tool"},
        {"tool", "relative:" + d, root / "d" / "tool"},
        {"tool", a + ":" + b, std::nullopt},
        {"tool", "", std::nullopt},
        {"c/tool", root.string(), std::nullopt},  // a name with a folder is not searched
    };
    for (const auto& k : cases) EXPECT_EQ(find_in_path(k.name, k.path), k.expected) << k.path;
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vortell::platform::process
