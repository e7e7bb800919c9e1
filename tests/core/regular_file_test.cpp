// The two guards every copy and every export go through: a copy bounded by the bytes it reads,
// and a new file that replaces the old one whole or not at all.
#include "core/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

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
    } cases[] = {{0, 0, true}, {100000, 100000, true}, {100001, 100000, false}, {1, 0, false}, {70000, 200000, true}};
    for (const auto& c : cases) {
        const auto from_path = dir / "from";
        std::ofstream(from_path, std::ios::binary) << std::string(c.bytes, 'v');
        auto from = open_read(from_path).value();
        auto to = open_write(dir / "to").value();
        const auto copied = copy_at_most(from.fd(), to.fd(), c.limit);
        ASSERT_EQ(copied.has_value(), c.whole) << c.bytes << " of " << c.limit;
        if (c.whole) EXPECT_EQ(*copied, c.bytes);
        else EXPECT_EQ(copied.error().kind, CopyError::Kind::too_long);
        // What was written never goes past the limit.
        EXPECT_LE(fs::file_size(dir / "to"), c.limit);
    }
    // A file of /proc that reports no size and reads on.
    auto pagemap = open_read("/proc/self/pagemap");
    ASSERT_TRUE(pagemap);
    EXPECT_EQ(pagemap->size_bytes(), 0u);
    auto to = open_write(dir / "to").value();
    const auto copied = copy_at_most(pagemap->fd(), to.fd(), 1 << 20);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, CopyError::Kind::too_long);
    EXPECT_EQ(fs::file_size(dir / "to"), 1u << 20);
}

TEST(RegularFile, AReplacementIsWholeOrAbsent) {
    test::TempDir dir("regular-file");
    const auto target = dir / "calls.csv";
    std::ofstream(target) << "old";
    auto write = [](Replacement& r, std::string_view text) { ASSERT_EQ(::write(r.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size())); };
    {
        auto r = Replacement::begin(target).value();
        EXPECT_EQ(r.part(), dir / "calls.csv.part");
        write(r, "new, half");
        EXPECT_EQ(read(target), "old");
    }  // dropped without a commit
    EXPECT_EQ(read(target), "old");
    EXPECT_FALSE(fs::exists(dir / "calls.csv.part"));

    auto r = Replacement::begin(target).value();
    write(r, "new");
    ASSERT_TRUE(r.commit());
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dir / "calls.csv.part"));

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
    const auto refused = Replacement::begin(dir / "folder.csv");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, Fault::not_regular);
    EXPECT_FALSE(fs::exists(dir / "folder.csv.part"));
    auto late = Replacement::begin(dir / "late.csv").value();
    fs::create_directory(dir / "late.csv");
    const auto committed = late.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().fault, Fault::not_regular);
    EXPECT_TRUE(fs::is_directory(dir / "late.csv"));
    EXPECT_FALSE(fs::exists(dir / "late.csv.part"));
}

}  // namespace
}  // namespace vortell::regular_file
