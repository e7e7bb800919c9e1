/*
 * Checks which level the logger gives an area and what reaches its file. Levels are set and read
 * through free functions and the environment, so they outlive a test; the fixture therefore clears
 * both variables and resets the logger before and after each one. The file tests take a folder of
 * their own, call init, log, flush, and only then read the file back from disk.
 */
#include "core/log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vortell::log {
namespace {

namespace fs = std::filesystem;

// Returns a path with nothing at it: leftovers are removed and the folder is not made, so a test
// that needs it creates it first. The process id keeps test processes running at the same time
// apart.
fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("vortell-log-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    return dir;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& p) {
    // Zeroed first, so a failed stat gives mode 0, which matches neither 0700 nor 0600 and fails
    // the test.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("VORTELL_LOG");
        ::unsetenv("VORTELL_SIP_DEBUG");
        test_reset();
    }
    // The same clearing again, so the last test here leaves no variable or level behind for other
    // tests in the process.
    void TearDown() override { SetUp(); }
};

TEST_F(LogTest, DefaultLevelsAndDottedAreas) {
    EXPECT_EQ(level_of("db"), Level::info);
    // Without any setting, sip is quieter than the general default of info, and its dotted
    // sub-areas inherit that.
    EXPECT_EQ(level_of("sip"), Level::warn);
    EXPECT_EQ(level_of("sip.transport"), Level::warn);
    set_level("engine", Level::debug);
    EXPECT_EQ(level_of("engine.session"), Level::debug);
    EXPECT_EQ(level_of("engineering"), Level::info);  // a prefix counts only at a dot
    EXPECT_EQ(get("engine.session").level(), Level::debug);
    EXPECT_EQ(get("engine.session").name(), "vortell.engine.session");
}

TEST_F(LogTest, LevelListsSkipWhatDoesNotRead) {
    auto& db = get("db");
    // Spaces around names and levels are dropped and case is ignored. The empty entry between the
    // two commas is skipped without being reported, while "=info" (no area) and "net=loud" (no
    // such level) come back as bad. The bare "error" sets the level of areas that have none of
    // their own, hence err for "anything".
    auto bad = apply_levels(" db = DEBUG , sip=warning,, =info, net=loud, error ");
    EXPECT_EQ(bad, (std::vector<std::string>{"=info", "net=loud"}));
    EXPECT_EQ(db.level(), Level::debug);  // existing loggers follow
    EXPECT_EQ(level_of("sip"), Level::warn);
    EXPECT_EQ(level_of("anything"), Level::err);
}

struct EnvCase {
    const char* log_env;   // VORTELL_LOG, or null
    bool sip_debug_env;    // VORTELL_SIP_DEBUG set (to an empty value)
    bool marker;           // the sip-debug marker exists
    Level sip;
    Level db;
};

class LogEnv : public LogTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(LogEnv, EnvironmentAndMarkerSetTheLevels) {
    const EnvCase& c = GetParam();
    // SetUp has already unset both variables, so a null here really means unset. They must be set
    // before init, which reads them.
    if (c.log_env) ::setenv("VORTELL_LOG", c.log_env, 1);
    if (c.sip_debug_env) ::setenv("VORTELL_SIP_DEBUG", "", 1);
    const fs::path dir = fresh_dir("env");
    fs::create_directories(dir);
    const fs::path marker = dir / "sip-debug";
    if (c.marker) std::ofstream(marker) << "";
    ASSERT_TRUE(init(dir / "logs", marker));
    EXPECT_EQ(level_of("sip"), c.sip);
    EXPECT_EQ(level_of("db"), c.db);
    test_reset();
    fs::remove_all(dir);
}

// An empty VORTELL_SIP_DEBUG or the marker alone raises sip to debug and leaves db at info. An
// explicit sip=error wins over both of them together, and a bare "warn" moves db as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogEnv,
    ::testing::Values(EnvCase{nullptr, false, false, Level::warn, Level::info},
                      EnvCase{nullptr, true, false, Level::debug, Level::info},
                      EnvCase{nullptr, false, true, Level::debug, Level::info},
                      EnvCase{"db=trace,sip=error", true, true, Level::err, Level::trace},
                      EnvCase{"warn", false, false, Level::warn, Level::warn}));

TEST_F(LogTest, FileIsPrivateAndNumbersAreMasked) {
    const fs::path dir = fresh_dir("file");
    // Neither folder exists yet: init has to make the whole chain.
    const fs::path logs = dir / "state" / "logs";
    ASSERT_TRUE(init(logs));
    EXPECT_EQ(mode_of(logs), 0700u);
    get("apel").info("apel: de la {} către {}", Phone{"+40 700 123 456"}, Phone{"0700123456"});
    flush();
    EXPECT_EQ(file_path(), logs / "vortell.log");
    EXPECT_EQ(mode_of(file_path()), 0600u);
    const std::string text = read_file(file_path());
    // Both numbers keep their first five digits and last three: 0700123456 becomes 07001, stars
    // for 23, then 456. Spaces in the kept part stay, as in +40 700.
    EXPECT_NE(text.find("[vortell.apel] apel: de la +40 700 *** 456 către 07001 *** 456"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("700 123 456"), std::string::npos);
    EXPECT_EQ(text.find("0700123456"), std::string::npos);
    test_reset();
    fs::remove_all(dir);
}

// The log file as a second name of another file (a backup made of links, a file of the user's
// linked in) or a link to one: no line is ever written into that file. A second name is given a
// file of its own with the lines it held; a link is refused and left as it is.
TEST_F(LogTest, TheFileIsNeverWrittenThroughAnotherName) {
    const fs::path dir = fresh_dir("linked");
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    const fs::path users = dir / "users.txt";
    std::ofstream(users) << "the user's line\n";
    fs::create_hard_link(users, logs / "vortell.log");
    ASSERT_TRUE(init(logs));
    get("db").info("db: a line of the log's own");
    flush();
    EXPECT_EQ(read_file(users), "the user's line\n");
    // Back to one name: the log's name now belongs to a separate file, which began as a copy of
    // the old lines.
    EXPECT_EQ(fs::hard_link_count(users), 1u);
    const std::string text = read_file(logs / "vortell.log");
    EXPECT_TRUE(text.starts_with("the user's line\n")) << text;
    EXPECT_NE(text.find("a line of the log's own"), std::string::npos) << text;

    test_reset();
    fs::remove(logs / "vortell.log");
    fs::create_symlink(users, logs / "vortell.log");
    auto linked = init(logs);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, ErrorCode::io);
    get("db").info("db: standard output still works");
    flush();
    // The line logged after the refused init must not have gone through the link either.
    EXPECT_EQ(read_file(users), "the user's line\n");
    EXPECT_TRUE(fs::is_symlink(logs / "vortell.log"));
    test_reset();
    fs::remove_all(dir);
}

TEST_F(LogTest, AFolderThatCannotBeMadeIsAnIoError) {
    const fs::path dir = fresh_dir("blocked");
    fs::create_directories(dir);
    // A plain file stands where the parent folder would be, so "inner" cannot be created.
    std::ofstream(dir / "logs") << "a file in the way";
    auto result = init(dir / "logs" / "inner");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::io);
    get("db").info("db: standard output still works");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vortell::log
