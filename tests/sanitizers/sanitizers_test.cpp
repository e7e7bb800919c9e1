// The test build runs the window's WebKitGTK, whose JavaScriptCore (built without RTTI) releases
// its std::shared_ptrs through the program's own, vptr-checked copy of the release: UBSan must
// not end the process for it (tests/ubsan.supp), while it still checks the program's own code.
#include <memory>

#include <gtest/gtest.h>

extern "C" int no_rtti_peer_release();

namespace {

struct Mine {
    virtual ~Mine() = default;
};

TEST(Sanitizers, ALibraryWithoutRttiReleasesASharedObjectThroughTheProgramsCopy) {
    // The program's own copy of the out-of-line release, which the library's call binds to.
    auto mine = std::make_shared<Mine>();
    const std::weak_ptr<Mine> watch = mine;
    mine.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(no_rtti_peer_release(), 1);
}

}  // namespace
