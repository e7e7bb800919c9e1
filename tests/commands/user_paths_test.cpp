// Every command that opens a path it was given, through the dispatcher, against every kind of
// thing a path can name besides a file: a pipe (alone, and held open by another program), a
// device, a socket and a folder. Each is refused at once with "“x” isn't a file." and left as it
// was; a 50 GB sparse file still gets the answer it always got. A pipe used to hold a pool
// thread for ever, and two of them stopped every command behind them.
//
// And files of the kernel's own file systems (/proc, /sys, /dev), which are "regular" files that
// report 0 or 4096 bytes and read on or block, refused as such; and a disk that fills during a
// copy: no partial copy stays.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>

#include "commands/commands_support.h"
#include "part_files.h"
#include "small_disk.h"

namespace vortell::commands::test {
namespace user_paths {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What every refusal must take at most, on any machine.
constexpr auto kAnswerWithin = 1s;

enum class Kind { lone_pipe, held_pipe, device, socket, folder, sparse };

struct Command {
    const char* name;
    const char* ext;  // the extension the command (or its file dialog) expects
    bool writes;
    std::function<json::Value(const std::string& path)> args;
};

const Command kCommands[] = {
    {"transfer_peek", "vortell", false, [](const std::string& p) { return json::Value{{"path", p}}; }},
    {"transfer_inspect", "vortell", false,
     [](const std::string& p) { return json::Value{{"path", p}, {"password", nullptr}}; }},
    {"doc_add_files", "txt", false,
     [](const std::string& p) { return json::Value{{"paths", {p}}, {"folder_id", nullptr}}; }},
    {"local_import_file", "bin", false, [](const std::string& p) { return json::Value{{"path", p}}; }},
    {"call_export_csv", "csv", true,
     [](const std::string& p) { return json::Value{{"filter", json::Value::object()}, {"path", p}, {"tz_offset_min", 0}}; }},
    {"transfer_export", "vortell", true,
     [](const std::string& p) {
         return json::Value{{"path", p},
                            {"options", {{"with_secrets", false}, {"password", nullptr}, {"with_calls", true},
                                         {"with_recordings", true}}}};
     }},
};

class UserPaths : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // A pipe released after a failed check (see `release_pipes`) may be written after its
        // reader left.
        ::signal(SIGPIPE, SIG_IGN);
        dir_ = root_ / "chosen";
        fs::create_directories(dir_);
    }
    void TearDown() override {
        for (int fd : held_) ::close(fd);
        for (int fd : sockets_) ::close(fd);
        CoreFixture::TearDown();
    }

    // The thing of kind `kind` at a new path ending in `ext`; "" when this machine cannot make it.
    std::string make(Kind kind, const std::string& stem, const std::string& ext) {
        const fs::path p = dir_ / (stem + "." + ext);
        switch (kind) {
            case Kind::lone_pipe:
                EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                break;
            case Kind::held_pipe: {
                EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                // Both ends in one descriptor: whatever the command opens, its other end exists.
                const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
                EXPECT_GE(fd, 0);
                held_.push_back(fd);
                break;
            }
            case Kind::device:
                // /dev/zero's numbers: it reads without end and takes every write.
                if (::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 5)) != 0) return "";
                break;
            case Kind::socket: {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                EXPECT_LT(p.string().size(), sizeof a.sun_path);
                std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
                EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                EXPECT_EQ(::listen(fd, 1), 0);
                sockets_.push_back(fd);
                break;
            }
            case Kind::folder:
                fs::create_directories(p);
                break;
            case Kind::sparse: {
                const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                EXPECT_GE(fd, 0);
                EXPECT_EQ(::ftruncate(fd, std::int64_t{50} << 30), 0);
                ::close(fd);
                break;
            }
        }
        return p.string();
    }

    // One command's answer, or nothing when it did not come within `kAnswerWithin`.
    std::optional<bridge::CommandReply> answer(const std::string& name, json::Value args) {
        auto done = std::make_shared<std::promise<bridge::CommandReply>>();
        auto reply = done->get_future();
        dispatcher_->invoke(name, std::move(args), [done](bridge::CommandReply r) { done->set_value(std::move(r)); });
        if (reply.wait_for(kAnswerWithin) != std::future_status::ready) {
            // The test fails; opening every pipe frees a command stuck on one, so the runtime
            // can still stop.
            release_pipes();
            reply.wait();
            return std::nullopt;
        }
        return reply.get();
    }

    void release_pipes() {
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (!e.is_fifo()) continue;
            const int fd = ::open(e.path().c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }

    fs::path dir_;
    std::vector<int> held_;
    std::vector<int> sockets_;
};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::lone_pipe: return "a pipe nobody holds";
        case Kind::held_pipe: return "a pipe another program holds open";
        case Kind::device: return "a device";
        case Kind::socket: return "a socket";
        case Kind::folder: return "a folder";
        case Kind::sparse: return "a 50 GB sparse file";
    }
    return "?";
}

TEST_F(UserPaths, EveryCommandRefusesWhatIsNotAFileAtOnce) {
    int n = 0;
    for (const Command& c : kCommands) {
        for (Kind kind : {Kind::lone_pipe, Kind::held_pipe, Kind::device, Kind::socket, Kind::folder}) {
            const std::string stem = "thing" + std::to_string(n++);
            const std::string path = make(kind, stem, c.ext);
            const std::string what = std::string(c.name) + " of " + kind_name(kind);
            if (path.empty()) {
                std::printf("skipped: %s (this machine refuses to make a device node)\n", what.c_str());
                continue;
            }
            // Every case is tried and reported, whatever an earlier one did.
            const auto r = answer(c.name, c.args(path));
            if (!r) {
                ADD_FAILURE() << what << ": no answer within a second";
                continue;
            }
            if (r->kind != bridge::CommandReply::Kind::error) {
                ADD_FAILURE() << what << ": answered " << r->result.dump() << r->rejection;
                continue;
            }
            EXPECT_EQ(r->error.code, ErrorCode::invalid_input) << what << ": " << r->error.text();
            // Choosing a folder where a model file was asked for has its own words.
            const bool model_folder = std::string_view(c.name) == "local_import_file" && kind == Kind::folder;
            EXPECT_EQ(r->error.message, model_folder ? "Choose a file, not a folder." : "“" + stem + "." + c.ext + "” isn't a file.")
                << what;
            // Left as it was: nothing written into a held pipe, no file put in place of the thing.
            if (kind == Kind::held_pipe) {
                char byte;
                EXPECT_EQ(::read(held_.back(), &byte, 1), -1) << what << ": something was written into the pipe";
            }
            if (kind == Kind::folder) {
                EXPECT_TRUE(fs::is_directory(path)) << what;
            }
            if (kind == Kind::lone_pipe || kind == Kind::held_pipe) {
                EXPECT_TRUE(fs::is_fifo(path)) << what;
            }
        }
    }
    // Nothing is left behind on the pool: the ordinary commands answer at once.
    for (const char* name : {"transfer_estimate", "system_stats", "doc_list"}) {
        const auto r = answer(name, json::Value::object());
        ASSERT_TRUE(r) << name << ": no answer within a second";
        EXPECT_EQ(r->kind, bridge::CommandReply::Kind::result) << name << ": " << r->error.text();
    }
    EXPECT_TRUE(fs::is_empty(state_->paths.documents_dir) || !fs::exists(state_->paths.documents_dir));
}

// A huge regular file is a file: each command gives it the answer it always gave, without
// reading it whole.
TEST_F(UserPaths, A50GBSparseFileKeepsItsUsualAnswers) {
    auto sparse = [&](const char* ext) { return make(Kind::sparse, "huge", ext); };
    {
        const auto r = answer("doc_add_files", {{"paths", {sparse("txt")}}, {"folder_id", nullptr}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->kind, bridge::CommandReply::Kind::result) << r->error.text();
        EXPECT_EQ(r->result[0]["status"], "error");
        EXPECT_EQ(r->result[0]["error"], "The file is 51200.0 MB; the limit is 50 MB.");
    }
    const auto backup = sparse("vortell");
    for (const char* name : {"transfer_peek", "transfer_inspect"}) {
        json::Value args = {{"path", backup}};
        if (std::string_view(name) == "transfer_inspect") args["password"] = nullptr;
        const auto r = answer(name, std::move(args));
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->error.code, ErrorCode::corrupt_file) << name << ": " << r->error.text();
    }
    {
        const auto r = answer("local_import_file", {{"path", sparse("bin")}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error.message, "The .bin file isn't a Whisper model in GGML format (whisper.cpp).");
    }
    // As a target it is an ordinary file: replaced by the export, owner-only.
    const auto target = sparse("csv");
    const auto r = answer("call_export_csv", {{"filter", json::Value::object()}, {"path", target}, {"tz_offset_min", 0}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, bridge::CommandReply::Kind::result) << r->error.text();
    EXPECT_LT(fs::file_size(target), 4096u);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A process whose environment starts with the bytes given: its /proc/<pid>/environ is a file that
// reports 0 bytes and reads them.
class ProcessWithEnvironment {
public:
    explicit ProcessWithEnvironment(std::string first_variable) : variable_(std::move(first_variable)) {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("120"), nullptr};
        char* envp[] = {variable_.data(), nullptr};
        if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, envp) != 0) pid_ = -1;
    }
    ~ProcessWithEnvironment() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    fs::path environ() const { return fs::path("/proc") / std::to_string(pid_) / "environ"; }

private:
    std::string variable_;
    pid_t pid_ = -1;
};

// Files of the kernel's own file systems, whatever link leads there: every command refuses them
// at once with their own words, before a byte is read or written. Such links once became
// documents (/proc/self/environ: the application's environment and its secrets), wrote 50 MB of
// /proc/self/pagemap, and held a document's copy for ever (/proc/kmsg).
TEST_F(UserPaths, EveryCommandRefusesAFileOfTheKernelAtOnce) {
    ProcessWithEnvironment secret("VORTELL_SECRET=" + std::string(4096, 'x'));
    const fs::path targets[] = {"/proc/self/pagemap", "/proc/self/status", "/proc/kmsg", secret.environ(),
                                "/sys/kernel/uevent_seqnum", "/dev/zero"};
    // Where a command writes, the folder is what counts: a link at the target is replaced itself.
    const fs::path folders[] = {"/proc/self", "/sys/kernel", "/dev"};
    auto refused = [&](const char* name, const json::Value& args, const std::string& shown, const std::string& what) {
        const auto r = answer(name, args);
        if (!r) return ADD_FAILURE() << what << ": no answer within a second";
        ASSERT_EQ(r->kind, bridge::CommandReply::Kind::error) << what << ": " << r->result.dump();
        EXPECT_EQ(r->error.code, ErrorCode::invalid_input) << what;
        EXPECT_EQ(r->error.message, "“" + shown +
                                        "” is, or leads to, a file of the operating system itself (in /proc, /sys "
                                        "or /dev); Vortell doesn't use such files.")
            << what;
    };
    int n = 0;
    for (const Command& c : kCommands) {
        if (c.writes) {
            for (const auto& folder : folders) {
                const std::string name = std::string("x.") + c.ext;
                refused(c.name, c.args((folder / name).string()), name, std::string(c.name) + " into " + folder.string());
                EXPECT_FALSE(fs::exists(folder / name));
            }
            continue;
        }
        for (const auto& target : targets) {
            if (!fs::exists(target)) continue;
            const std::string name = "k" + std::to_string(n++) + "." + c.ext;
            fs::create_symlink(target, dir_ / name);
            refused(c.name, c.args((dir_ / name).string()), name, std::string(c.name) + " of " + target.string());
        }
    }
    EXPECT_TRUE(ok("doc_list").empty());
    EXPECT_TRUE(!fs::exists(state_->paths.documents_dir) || fs::is_empty(state_->paths.documents_dir));
    if (fs::exists(state_->paths.models_dir)) {
        for (const auto& e : fs::directory_iterator(state_->paths.models_dir)) {
            EXPECT_FALSE(e.path().filename().string().starts_with("import-")) << e.path();
        }
    }
}

// A disk without the room for a copy (here not the data folder's, where the file alone must fit):
// the document ends in error naming the room it needs and the room there is, no partial copy
// stays to keep the disk full, and the next document is copied into the room it had.
TEST_F(UserPaths, ACopyOnAFullDiskLeavesNoPartialCopy) {
    vortell::test::SmallDisk disk(state_->paths.documents_dir, 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    std::ofstream(dir_ / "mare.txt", std::ios::binary) << std::string(3 << 20, 'a');
    std::ofstream(dir_ / "mic.txt", std::ios::binary) << std::string(600 << 10, 'b');
    const auto big = ok("doc_add_files", {{"paths", {(dir_ / "mare.txt").string()}}, {"folder_id", nullptr}});
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0]["status"], "error");
    EXPECT_EQ(big[0]["error"], "The file couldn't be copied: Not enough free space: 3.1 MB needed, 1.0 MB free.");
    EXPECT_TRUE(fs::is_empty(disk.dir()));
    // A part left by it would leave no room for this one.
    auto add_small = [&] {
        const auto added = ok("doc_add_files", {{"paths", {(dir_ / "mic.txt").string()}}, {"folder_id", nullptr}});
        EXPECT_EQ(added.size(), 1u);
        return added[0];
    };
    const auto small = add_small();
    EXPECT_NE(small["status"], "error") << small["error"];
    const auto copy = disk.dir() / (small["id"].get<std::string>() + ".txt");
    EXPECT_EQ(fs::file_size(copy), 600u << 10);
    // A second one no longer fits beside it: it fails the same way, and the first stays whole.
    const auto second = add_small();
    EXPECT_EQ(second["error"], "The file couldn't be copied: Not enough free space: 0.6 MB needed, 0.4 MB free.");
    EXPECT_EQ(fs::file_size(copy), 600u << 10);
    EXPECT_TRUE(vortell::test::part_files(disk.dir()).empty());
    EXPECT_EQ(ok("doc_list").size(), 3u);
}

}  // namespace user_paths
}  // namespace vortell::commands::test
