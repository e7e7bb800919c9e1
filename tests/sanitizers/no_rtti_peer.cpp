// A library built without RTTI that lets go of a shared object while a weak reference to it
// remains: the reference count's out-of-line release, which binds to the test program's copy.
#include <memory>

namespace {
struct Held {
    virtual ~Held() = default;
    int value = 1;
};
}  // namespace

extern "C" int no_rtti_peer_release() {
    auto held = std::make_shared<Held>();
    const std::weak_ptr<Held> watch = held;
    held.reset();
    return watch.expired() ? 1 : 0;
}
