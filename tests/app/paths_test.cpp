/*
 * Checks how one data folder path becomes the full set of application paths, how that folder is
 * picked from environment values, and how the folders are made on disk. The first two parts
 * compare values only, so they can use made-up absolute paths. The last part works in a new
 * temporary folder for each test, which the fixture removes afterwards, and looks at the modes, at
 * a repeated call and at what a failure leaves behind.
 */
#include "app/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace vortell::app {
namespace {

namespace fs = std::filesystem;

TEST(AppPaths, DerivesEveryPathFromTheDataFolderAndCreatesNothing) {
    const AppPaths p("/nowhere/vortell");
    EXPECT_EQ(p.data_dir, "/nowhere/vortell");
    EXPECT_EQ(p.db_path, "/nowhere/vortell/vortell.sqlite");
    EXPECT_EQ(p.models_dir, "/nowhere/vortell/models");
    EXPECT_EQ(p.recordings_dir, "/nowhere/vortell/recordings");
    EXPECT_EQ(p.documents_dir, "/nowhere/vortell/documents");
    EXPECT_EQ(p.bin_dir, "/nowhere/vortell/bin");
    EXPECT_EQ(p.logs_dir, "/nowhere/vortell/logs");
    EXPECT_EQ(p.sip_debug_marker(), "/nowhere/vortell/sip-debug");
    EXPECT_FALSE(fs::exists("/nowhere"));
}

// One row of the table below: the environment handed to `resolve_paths` and the folders it must
// give. The environment is passed in as a value, so no test has to change the variables of the
// running process.
struct XdgCase {
    const char* name;
    XdgEnvironment env;
    const char* data;   // null: resolving fails
    const char* logs;
    const char* cache;
    // GoogleTest finds this friend through its argument and prints the case's name with it;
    // otherwise a failure would show the raw bytes of the struct.
    friend void PrintTo(const XdgCase& c, std::ostream* os) { *os << c.name; }
};

class Xdg : public ::testing::TestWithParam<XdgCase> {};

TEST_P(Xdg, FoldersFollowTheVariables) {
    const XdgCase& c = GetParam();
    auto paths = resolve_paths(c.env);
    // The return matters: a failed result holds no paths, so the checks further down must not be
    // reached.
    if (c.data == nullptr) {
        ASSERT_FALSE(paths);
        EXPECT_EQ(paths.error().code, ErrorCode::io);
        return;
    }
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->data_dir, c.data);
    EXPECT_EQ(paths->db_path, fs::path(c.data) / "vortell.sqlite");
    EXPECT_EQ(paths->logs_dir, c.logs);
    EXPECT_EQ(paths->cache_dir, c.cache);
}

// Where a variable is unset, empty or relative, its folder falls back to a place under the home
// folder. Without a home but with data at /x/data, logs and cache go inside the data folder
// instead, as /x/data/vortell/logs and /x/data/vortell/cache. With neither, resolving fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, Xdg,
    ::testing::Values(
        XdgCase{"AllSet", {"/home/ana", "/x/data", "/x/state", "/x/cache"},
                "/x/data/vortell", "/x/state/vortell/logs", "/x/cache/vortell"},
        XdgCase{"HomeOnly", {"/home/ana", {}, {}, {}}, "/home/ana/.local/share/vortell",
                "/home/ana/.local/state/vortell/logs", "/home/ana/.cache/vortell"},
        XdgCase{"EmptyAndRelativeCountAsUnset", {"/home/ana", "", "rel/state", "./cache"},
                "/home/ana/.local/share/vortell", "/home/ana/.local/state/vortell/logs",
                "/home/ana/.cache/vortell"},
        XdgCase{"NoHomeButData", {{}, "/x/data", {}, {}}, "/x/data/vortell",
                "/x/data/vortell/logs", "/x/data/vortell/cache"},
        XdgCase{"NothingUsable", {"", "relative", {}, {}}, nullptr, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

class CreateFolders : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/vortell-paths-XXXXXX";
        // `mkdtemp` writes the chosen name over the X characters, which is why the template is a
        // local array and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Only the nine permission bits are kept. The struct starts zeroed, so a path that can't be
    // read gives 0 and fails the comparison with 0700.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path root_;
};

TEST_F(CreateFolders, MakesPrivateFoldersWithTheirParentsAndIsRepeatable) {
    const AppPaths paths(root_ / "share" / "vortell");
    ASSERT_TRUE(create_folders(paths));
    // `share` is in the list because it did not exist either: parents made on the way must be as
    // private as the data folder.
    for (const auto& dir : {root_ / "share", paths.data_dir, paths.models_dir, paths.recordings_dir,
                            paths.documents_dir, paths.bin_dir}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    EXPECT_FALSE(fs::exists(paths.logs_dir));
    EXPECT_FALSE(fs::exists(paths.db_path));
    // A file put in between shows that the second call keeps what a folder already holds.
    std::ofstream(paths.models_dir / "kept") << "x";
    ASSERT_TRUE(create_folders(paths));
    EXPECT_TRUE(fs::exists(paths.models_dir / "kept"));
}

TEST_F(CreateFolders, AFileInTheWayIsAnIoErrorNamingTheFolder) {
    const AppPaths paths(root_ / "vortell");
    fs::create_directories(paths.data_dir);
    std::ofstream(paths.recordings_dir) << "not a folder";
    auto result = create_folders(paths);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::io);
    EXPECT_NE(result.error().message.find(paths.recordings_dir.string()), std::string::npos)
        << result.error().message;
    EXPECT_TRUE(fs::is_directory(paths.models_dir));  // the folders before it were made
    EXPECT_FALSE(fs::exists(paths.documents_dir));    // and none after it
}

TEST_F(CreateFolders, AnUnwritableParentIsAnIoError) {
    // Permission bits don't stop root, so the failure this test waits for would not come.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    fs::create_directories(root_ / "ro");
    fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto result = create_folders(AppPaths(root_ / "ro" / "vortell"));
    // Write access is given back before the checks, because a failing `ASSERT_FALSE` leaves the
    // test at once and `TearDown` still has to delete the tree.
    fs::permissions(root_ / "ro", fs::perms::owner_all);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::io);
}

}  // namespace
}  // namespace vortell::app
