// The list of parts begun in the user's folders: what a killed run left is removed at the next
// start, and nothing else is.
#include "core/part_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/regular_file.h"
#include "temp_dir.h"

namespace vortell {
namespace {

namespace fs = std::filesystem;
using regular_file::Replacement;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct StopJournal {
    ~StopJournal() { part_journal::test_stop(); }
};

// A part is listed from before it exists until it is renamed or removed; a copy of the list taken
// while it lives is what a kill -9 leaves, and the next start removes that part and only that.
TEST(PartJournal, TheNextStartRemovesOnlyTheListedPartsThatAreStillParts) {
    test::TempDir data("part-journal");
    test::TempDir user("part-journal-user");
    const StopJournal stop;
    const fs::path list = data.path() / "parts-begun";
    EXPECT_EQ(part_journal::start(list), 0u);

    write_file(user.path() / "notes.txt", "the user's");
    std::string left;
    {
        auto r = Replacement::begin(user.path() / "calls.csv", 0600, Replacement::Listed::yes);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(fs::exists(r->part()));
        left = read_all(list);
        EXPECT_EQ(left, r->part().string() + '\0');
        // A second one beside it is listed too; the commit drops it from the list.
        auto other = Replacement::begin(user.path() / "backup.vtb", 0600, Replacement::Listed::yes);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(read_all(list), left + other->part().string() + '\0');
        ASSERT_TRUE(other->commit().has_value());
        EXPECT_EQ(read_all(list), left);
        // `r` is dropped here without a commit, which removes its part and its entry.
    }
    EXPECT_EQ(read_all(list), "");
    const fs::path killed = left.substr(0, left.size() - 1);
    EXPECT_FALSE(fs::exists(killed));

    // What a killed run leaves: its part still there and listed, beside entries that must stay.
    write_file(killed, "half a call list");
    const fs::path user_file = user.path() / "notes.txt";
    const fs::path link_part = user.path() / ".vortell-aaaaaaaa.tmp";      // a link named like a part
    const fs::path folder_part = user.path() / ".vortell-bbbbbbbb.tmp";    // a folder named like one
    const fs::path odd_name = user.path() / ".vortell-CCCCCCCC.tmp";       // not a part's name
    ASSERT_EQ(::symlink(user_file.c_str(), link_part.c_str()), 0);
    fs::create_directory(folder_part);
    write_file(odd_name, "the user's too");
    std::string stale = killed.string() + '\0' + link_part.string() + '\0' + folder_part.string() + '\0' +
                        odd_name.string() + '\0' + user_file.string() + '\0' + (user.path() / "gone.tmp").string() + '\0';
    write_file(list, stale);

    EXPECT_EQ(part_journal::start(list), 1u);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_EQ(read_all(user_file), "the user's");
    EXPECT_TRUE(fs::is_symlink(link_part));
    EXPECT_TRUE(fs::is_directory(folder_part));
    EXPECT_EQ(read_all(odd_name), "the user's too");
    EXPECT_TRUE(fs::exists(user.path() / "backup.vtb"));
    EXPECT_EQ(read_all(list), "");
    struct stat st {};
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The list is written whole beside itself and renamed over it; a name left beside it by a crash,
// which another file shares (a hard link), is never written through.
TEST(PartJournal, IsNeverWrittenThroughASecondNameLeftBesideIt) {
    test::TempDir data("part-journal");
    test::TempDir user("part-journal-user");
    const StopJournal stop;
    const fs::path list = data.path() / "parts-begun";
    write_file(user.path() / "mine", "the user's");
    fs::create_hard_link(user.path() / "mine", list.string() + ".new");
    EXPECT_EQ(part_journal::start(list), 0u);
    {
        auto r = Replacement::begin(user.path() / "calls.csv", 0600, Replacement::Listed::yes);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(read_all(list), r->part().string() + '\0');
    }
    EXPECT_EQ(read_all(user.path() / "mine"), "the user's");
}

// A list that is not one (unended, too large, an entry that is no full path) removes nothing and
// is emptied; a part that is not asked to be listed never is.
TEST(PartJournal, ADamagedListRemovesNothing) {
    test::TempDir data("part-journal");
    test::TempDir user("part-journal-user");
    const StopJournal stop;
    const fs::path list = data.path() / "parts-begun";
    const fs::path part = user.path() / ".vortell-abcdefgh.tmp";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"the last entry not ended", part.string()},
        {"a relative entry", "user/.vortell-abcdefgh.tmp" + std::string(1, '\0') + part.string() + '\0'},
        {"too large", part.string() + '\0' + std::string(part_journal::kMaxBytes, 'x') + '\0'},
        {"too many entries", [&] {
             std::string s;
             for (std::size_t i = 0; i <= part_journal::kMaxEntries; ++i) s += part.string() + '\0';
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(part, "kept");
        write_file(list, c.bytes);
        EXPECT_EQ(part_journal::start(list), 0u);
        EXPECT_TRUE(fs::exists(part));
        EXPECT_EQ(read_all(list), "");
    }

    auto own = Replacement::begin(data.path() / "own.json", 0600);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(read_all(list), "");
}

}  // namespace
}  // namespace vortell
