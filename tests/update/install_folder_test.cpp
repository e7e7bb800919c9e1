// Unpacking a package beside the running version and the atomic swap of "current"; packages
// that try to write elsewhere are refused and leave the current version as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "core/i18n.h"
#include "db/db.h"
#include "db/reserve.h"
#include "db/room.h"
#include "small_disk.h"
#include "update/install_folder.h"
#include "update/update_support.h"

namespace vortell::update {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A tar.gz made by Python's tarfile with the entries a hostile package could carry.
std::string hostile(const TempDir& d, const std::string& kind) {
    const auto out = d.path() / (kind + ".tar.gz");
    const std::string py = R"(
import io, sys, tarfile
kind, out = sys.argv[1], sys.argv[2]
with tarfile.open(out, "w:gz") as t:
    def add(name, data=b"#!/bin/sh\n", mode=0o755, type=tarfile.REGTYPE, link=""):
        i = tarfile.TarInfo(name); i.size = len(data) if type == tarfile.REGTYPE else 0
        i.mode = mode; i.type = type; i.linkname = link
        t.addfile(i, io.BytesIO(data) if type == tarfile.REGTYPE else None)
    add("vortell")
    if kind == "dotdot": add("../escaped")
    if kind == "absolute": add("/tmp/vortell-absolute-escape")
    if kind == "symlink_out": add("lib", type=tarfile.SYMTYPE, link="../../outside")
    if kind == "symlink_abs": add("lib", type=tarfile.SYMTYPE, link="/etc")
    if kind == "hardlink": add("h", type=tarfile.LNKTYPE, link="vortell")
    if kind == "fifo": add("f", type=tarfile.FIFOTYPE)
)";
    sh("/usr/bin/python3 -c '" + py + "' " + kind + " " + out.string());
    return read_file(out);
}

TEST(InstallFolder, UnpacksBesideTheRunningVersionAndSwapsCurrent) {
    TempDir d("install");
    InstallFolder folder{d.path() / "app"};
    fs::create_directories(folder.root / "1.0.0");
    write_file(folder.root / "1.0.0" / "vortell", "old");
    fs::create_directory_symlink("1.0.0", folder.current());

    auto installed = install_package(folder, "1.1.0", make_package("1.1.0"));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fs::read_symlink(folder.current()), "1.1.0");  // relative: the folder can move
    EXPECT_EQ(read_file(folder.launcher()), "#!/bin/sh\necho 1.1.0\n");
    EXPECT_EQ(read_file(folder.current() / "resources" / "version.txt"), "1.1.0");
    EXPECT_EQ(::access(folder.launcher().c_str(), X_OK), 0);
    EXPECT_TRUE(fs::exists(folder.root / "1.0.0" / "vortell"));  // the running one stays
    // No staging left behind.
    for (const auto& e : fs::directory_iterator(folder.root))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

    // Old versions go, except the running one.
    fs::create_directories(folder.root / "0.9.0");
    remove_old_versions(folder, folder.root / "1.0.0");
    EXPECT_FALSE(fs::exists(folder.root / "0.9.0"));
    EXPECT_TRUE(fs::exists(folder.root / "1.0.0"));
    EXPECT_TRUE(fs::exists(folder.root / "1.1.0"));
}

TEST(InstallFolder, RefusesPackagesThatReachOutsideOrLackTheProgram) {
    TempDir d("install-bad");
    InstallFolder folder{d.path() / "app"};
    fs::create_directories(folder.root / "1.0.0");
    fs::create_directory_symlink("1.0.0", folder.current());
    std::vector<std::pair<std::string, std::string>> packages;
    for (const char* kind : {"dotdot", "absolute", "symlink_out", "symlink_abs", "hardlink", "fifo"})
        packages.emplace_back(kind, hostile(d, kind));
    packages.emplace_back("not a tar.gz", "just bytes");
    {
        TempDir p("no-program");
        write_file(p.path() / "readme", "x");
        sh("tar -czf " + (p.path() / "p.tgz").string() + " -C " + p.path().string() + " readme");
        packages.emplace_back("no program", read_file(p.path() / "p.tgz"));
    }
    for (const auto& [name, bytes] : packages) {
        auto r = install_package(folder, "1.1.0", bytes);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code, ErrorCode::corrupt_file) << name;
        EXPECT_EQ(fs::read_symlink(folder.current()), "1.0.0") << name;
        EXPECT_FALSE(fs::exists(folder.root / "1.1.0")) << name;
    }
    EXPECT_FALSE(fs::exists(d.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/vortell-absolute-escape"));
    EXPECT_FALSE(install_package(folder, "../x", make_package("1.1.0")));
}

// The install folder is in the data folder: a version whose files would leave the data disk
// under the room below which it reads full is refused (by the room the application's rule gives,
// db/room.h) before the file that would, the current version kept and nothing of the new one left.
TEST(InstallFolder, AVersionThatWouldLeaveTheDataDiskUnderItsMarkIsRefused) {
    TempDir d("install-room");
    vortell::test::SmallDisk disk(d.path() / "data", 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    InstallFolder folder{disk.dir() / "app"};
    fs::create_directories(folder.root / "1.0.0");
    fs::create_directory_symlink("1.0.0", folder.current());
    const std::uint64_t blob = 2 << 20;  // a library of the new version
    {
        TempDir p("big");
        write_file(p.path() / "vortell", "#!/bin/sh\n");
        fs::permissions(p.path() / "vortell", fs::perms::owner_all);
        write_file(p.path() / "lib.so", std::string(blob, 'x'));
        sh("tar -czf " + (p.path() / "p.tgz").string() + " -C " + p.path().string() + " vortell lib.so");
        write_file(d.path() / "p.tgz", read_file(p.path() / "p.tgz"));
    }
    const auto package = read_file(d.path() / "p.tgz");
    const RoomForFile room = [data = disk.dir()](const fs::path& in, std::uint64_t bytes) -> Result<void> {
        if (auto r = db::room_for_file(in, bytes, data); !r) return fail(r.error().error());
        return {};
    };
    auto leave = [&](std::uint64_t left) {
        fs::remove(disk.dir() / "filler");
        write_file(disk.dir() / "filler", std::string(*db::free_room(disk.dir()) - left, '\0'));
    };
    leave(blob + db::kFullBelow / 2);
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    auto refused = install_package(folder, "1.1.0", package, room);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::io);
    EXPECT_TRUE(refused.error().message.starts_with("Not enough free space: ")) << refused.error().message;
    EXPECT_EQ(fs::read_symlink(folder.current()), "1.0.0");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(folder.root)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"1.0.0", "current"}));
    // With the room kept as well, it goes in.
    leave(blob + db::kFullBelow + (512 << 10));
    ASSERT_TRUE(install_package(folder, "1.1.0", package, room));
    EXPECT_EQ(fs::read_symlink(folder.current()), "1.1.0");
}

TEST(InstallFolder, OnlyAProgramInsideAVersionFolderUpdatesItself) {
    TempDir d("install-runs");
    InstallFolder folder{d.path() / "app"};
    fs::create_directories(folder.root / "1.0.0");
    write_file(folder.root / "1.0.0" / "vortell", "x");
    fs::create_directory_symlink("1.0.0", folder.current());
    EXPECT_TRUE(folder.runs(folder.root / "1.0.0" / "vortell"));
    EXPECT_TRUE(folder.runs(folder.launcher()));  // resolved through the link
    EXPECT_FALSE(folder.runs(d.path() / "build" / "vortell"));
    EXPECT_FALSE(folder.runs("/usr/bin/vortell"));
    InstallFolder absent{d.path() / "nothing"};
    EXPECT_FALSE(absent.runs(d.path() / "nothing" / "1.0.0" / "vortell"));
}

}  // namespace
}  // namespace vortell::update
