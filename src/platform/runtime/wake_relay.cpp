#include "platform/runtime/wake_relay.h"

#include <climits>
#include <ctime>
#include <vector>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/runtime/thread_priority.h"

namespace vortell::runtime {
namespace {

// A futex on the 32 bits of `word`: a wake that waits for nobody, and a wait that ends on it.
std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Until `word` is no longer `seen` (or spuriously); at most `timeout` when one is given.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* timeout) {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

// How soon an item whose lock was busy is tried again.
constexpr timespec kRetry{0, 1'000'000};

}  // namespace

struct WakeRelay::Retry {
    std::vector<std::shared_ptr<Relayed>> items;
};

std::shared_ptr<WakeRelay> WakeRelay::manual() {
    std::shared_ptr<WakeRelay> relay(new WakeRelay());
    relay->retry_ = std::make_unique<Retry>();
    return relay;
}

std::shared_ptr<WakeRelay> WakeRelay::start(std::optional<int> raise) {
    auto relay = manual();
    relay->threaded_ = true;
    // The thread keeps the relay until it ends (`stop`): a handed item's last reference may go on
    // it, and with it a reference to the relay.
    relay->thread_ = std::thread([r = relay, raise] {
        if (raise) (void)raise_this_thread(*raise);
        r->loop();
    });
    return relay;
}

WakeRelay::~WakeRelay() {
    stop();
    // The thread's own reference was the last: it ends right after this.
    if (thread_.joinable()) thread_.detach();
    release_queued();
}

void WakeRelay::hand(std::shared_ptr<Relayed> item) noexcept {
    if (!item) return;
    if (stopping_.load(std::memory_order_acquire)) return;  // let go here
    if (!threaded_) {
        // A manual relay's owner's threads may wait: given here and now, nothing kept.
        (void)item->relay(true);
        return;
    }
    Relayed* node = item.get();
    if (node->queued_.exchange(true, std::memory_order_acq_rel)) return;  // the relay holds it already
    node->keep_ = std::move(item);
    Relayed* head = head_.load(std::memory_order_relaxed);
    do {
        node->next_ = head;
    } while (!head_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
    if (head == nullptr) {
        signal_.fetch_add(1, std::memory_order_release);
        futex_wake(signal_);
    }
    // Stopped meanwhile: nobody relays any more, so whoever takes the list lets it go.
    if (stopping_.load(std::memory_order_acquire)) release_queued();
}

void WakeRelay::release(std::shared_ptr<Relayed> item) noexcept {
    if (threaded_) hand(std::move(item));
}

void WakeRelay::deliver() {
    // Off the list (`queued_` cleared) before it is relayed: what is handed from then on is queued
    // anew, so no hand-over falls between this relay and the next. One whose lock was busy is
    // kept for the next round, marked queued again so that further hand-overs add nothing, unless
    // one came meanwhile and queued it on the list itself.
    auto relay_one = [this](std::shared_ptr<Relayed> item) {
        item->queued_.store(false, std::memory_order_release);
        if (item->relay(false)) return;
        if (!item->queued_.exchange(true, std::memory_order_acq_rel)) retry_->items.push_back(std::move(item));
    };
    std::vector<std::shared_ptr<Relayed>> again;
    again.swap(retry_->items);
    for (auto& item : again) relay_one(std::move(item));
    again.clear();
    Relayed* node = head_.exchange(nullptr, std::memory_order_acquire);
    while (node != nullptr) {
        Relayed* next = node->next_;
        relay_one(std::move(node->keep_));
        node = next;
    }
}

void WakeRelay::loop() {
    ::pthread_setname_np(::pthread_self(), "vortell-wake");
    for (;;) {
        const std::uint32_t seen = signal_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire)) return;
        deliver();
        if (head_.load(std::memory_order_acquire) != nullptr) continue;
        futex_wait(signal_, seen, retry_->items.empty() ? nullptr : &kRetry);
    }
}

void WakeRelay::stop() {
    if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        signal_.fetch_add(1, std::memory_order_release);
        futex_wake(signal_);
        thread_.join();
    }
    retry_->items.clear();
    release_queued();
}

void WakeRelay::release_queued() {
    Relayed* node = head_.exchange(nullptr, std::memory_order_acquire);
    while (node != nullptr) {
        Relayed* next = node->next_;
        std::shared_ptr<Relayed> item = std::move(node->keep_);
        node->queued_.store(false, std::memory_order_release);
        node = next;
    }
}

}  // namespace vortell::runtime
