// RealtimeKit against a fake service on a private bus (run_with_fake_rtkit.sh): the request
// carries this process, the media thread's id and the priority, within the service's limits
// (RLIMIT_RTTIME set first, the priority capped); a refusal leaves the thread as it was; and a
// thread favoured for its wake-ups without the right to real time gets it through the service;
// the SIP signalling thread asks for at least the sessions' priority, and the runtime's blocking
// pool for a normal one.
#include "platform/rtkit/rtkit.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gio/gio.h>

#include <boost/asio/post.hpp>

#include "platform/runtime/runtime.h"
#include "platform/runtime/thread_priority.h"
#include "telephony/sip/signalling_thread.h"
#include "wait.h"

namespace vortell::platform::rtkit {
namespace {

using Call = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;  // pid, tid, priority

pid_t gettid_() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The fake's own test interface.
GVariant* call_fake(const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    EXPECT_NE(address, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    EXPECT_NE(bus, nullptr) << (error ? error->message : "");
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                  "org.vortell.test.FakeRealtimeKit", method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(bus);
    return reply;
}

void set_refuse(bool refuse) {
    if (GVariant* r = call_fake("SetRefuse", g_variant_new("(b)", refuse), nullptr)) g_variant_unref(r);
}

// The requests of one kind the fake recorded, in order: `method` answers an array of (pid, tid,
// value), the value of D-Bus type `value_type` ("u" or "i").
template <class V>
std::vector<std::tuple<std::uint64_t, std::uint64_t, V>> recorded(const char* method, const char* value_type) {
    const std::string item = std::string("(tt") + value_type + ")";
    const std::string reply = "(a" + item + ")";
    std::vector<std::tuple<std::uint64_t, std::uint64_t, V>> out;
    GVariant* r = call_fake(method, nullptr, reply.c_str());
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, reply.c_str(), &it);
    guint64 pid = 0, tid = 0;
    V value{};
    while (g_variant_iter_next(it, item.c_str(), &pid, &tid, &value)) out.emplace_back(pid, tid, value);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
}

std::vector<Call> calls() { return recorded<std::uint32_t>("Calls", "u"); }

using Raised = std::tuple<std::uint64_t, std::uint64_t, std::int32_t>;  // pid, tid, nice
std::vector<Raised> raised() { return recorded<std::int32_t>("Raised", "i"); }

int policy_of_this_thread() {
    sched_param p{};
    int policy = -1;
    ::pthread_getschedparam(::pthread_self(), &policy, &p);
    return policy & ~SCHED_RESET_ON_FORK;
}

// Runs `fn` on a thread of its own that has lost the right to real time, as an ordinary desktop
// user's threads have (RLIMIT_RTPRIO 0, no CAP_SYS_NICE).
void as_ordinary_thread(const std::function<void()>& fn) {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_RTPRIO, &old), 0);
    struct rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &none), 0);
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~(1u << CAP_SYS_NICE);
            data[0].permitted &= ~(1u << CAP_SYS_NICE);
            data[0].inheritable &= ~(1u << CAP_SYS_NICE);
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        }
        sched_param p{};
        p.sched_priority = 1;
        ASSERT_NE(::sched_setscheduler(0, SCHED_RR, &p), 0) << "the thread still may take real time itself";
        fn();
    }).join();
    ::setrlimit(RLIMIT_RTPRIO, &old);
}

TEST(RealtimeKit, ARequestCarriesTheThreadAndAPriorityWithinTheServicesLimits) {
    set_refuse(false);
    const std::size_t before = calls().size();
    as_ordinary_thread([&] {
        const pid_t tid = gettid_();
        auto granted = make_realtime(tid, 50);  // above the service's 20
        if (::geteuid() != 0) {
            EXPECT_FALSE(granted) << "the fake cannot grant without root; only the request is checked";
        } else {
            ASSERT_TRUE(granted) << granted.error().message;
            EXPECT_EQ(*granted, 20);
            EXPECT_EQ(policy_of_this_thread(), SCHED_RR);
        }
        const auto seen = calls();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back(), (Call{static_cast<std::uint64_t>(::getpid()), static_cast<std::uint64_t>(tid), 20u}));
    });
    struct rlimit rttime {};
    ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &rttime), 0);
    EXPECT_LE(rttime.rlim_max, 200000u) << "RLIMIT_RTTIME is set within the service's maximum";
}

TEST(RealtimeKit, AMediaThreadWithoutTheRightAsksTheServiceAndARefusalLeavesItAsItWas) {
    install();
    set_refuse(true);
    as_ordinary_thread([] {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(gettid_()));
        const runtime::Scheduling got = runtime::favour_this_thread_wakeups();
        EXPECT_NE(got.kind, runtime::Scheduling::Kind::realtime);
        EXPECT_NE(got.kind, runtime::Scheduling::Kind::realtime_broker);
        EXPECT_NE(got.refusal.find("refused by the test"), std::string::npos) << got.refusal;
        EXPECT_EQ(policy_of_this_thread(), SCHED_OTHER);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(gettid_())), nice);
        const auto seen = calls();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(std::get<1>(seen.back()), static_cast<std::uint64_t>(gettid_()));
        EXPECT_EQ(std::get<2>(seen.back()), 1u) << "the lowest real-time priority";
    });
    if (::geteuid() != 0) GTEST_SKIP() << "granting needs root in the fake service";
    set_refuse(false);
    as_ordinary_thread([] {
        const runtime::Scheduling got = runtime::favour_this_thread_wakeups();
        EXPECT_EQ(got.kind, runtime::Scheduling::Kind::realtime_broker) << got.refusal;
        EXPECT_EQ(got.priority, 1);
        EXPECT_EQ(policy_of_this_thread(), SCHED_RR);
    });
    runtime::set_realtime_broker({});
}

// The frame clock's lanes and the runtime's workers ask for a raised priority (a nice value below
// 0) so that another program's busy threads on the same CPUs do not take the calls' time.
TEST(RealtimeKit, AThreadAsksForARaisedPriorityAndARefusalLeavesItAsItWas) {
    install();
    set_refuse(true);
    as_ordinary_thread([&] {
        const auto tid = static_cast<id_t>(gettid_());
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, tid);
        auto got = runtime::raise_this_thread(runtime::kRaisedLaneNice);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find("refused by the test"), std::string::npos) << got.error();
        EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), nice);
        const auto seen = raised();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), (Raised{static_cast<std::uint64_t>(::getpid()), tid, runtime::kRaisedLaneNice}));
    });
    set_refuse(false);
    if (::geteuid() == 0) {
        as_ordinary_thread([] {
            auto got = runtime::raise_this_thread(runtime::kRaisedLaneNice);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, runtime::kRaisedLaneNice);
            EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(gettid_())), runtime::kRaisedLaneNice);
        });
    }
    runtime::set_priority_broker({});
    EXPECT_FALSE(runtime::raise_this_thread(runtime::kRaisedLaneNice)) << "no service: refused, nothing asked";
}

// The SIP signalling thread asks for at least the sessions' priority: under load, answers that
// wait for a CPU behind the calls' raised threads are resent by the carriers.
TEST(RealtimeKit, TheSipSignallingThreadIsRaisedAtLeastAsFarAsTheSessions) {
    static_assert(runtime::kRaisedSignallingNice <= runtime::kRaisedWorkerNice);
    std::promise<pid_t> sip_tid;
    boost::asio::post(telephony::sip::signalling_executor(), [&] { sip_tid.set_value(gettid_()); });
    const pid_t tid = sip_tid.get_future().get();
    install();
    set_refuse(false);
    auto got = telephony::sip::raise_signalling_thread();
    const auto seen = raised();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Raised{static_cast<std::uint64_t>(::getpid()), static_cast<std::uint64_t>(tid),
                                   runtime::kRaisedSignallingNice}));
    if (::geteuid() == 0) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, runtime::kRaisedSignallingNice);
        errno = 0;
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), runtime::kRaisedSignallingNice);
    }
    runtime::set_priority_broker({});
    runtime::set_realtime_broker({});
}

// Each call's start and recognition hints run on the blocking pool: raised from its lowered nice
// value to a normal one, every thread of it, so a busy program beside the calls no longer takes
// nine tenths of its CPU.
TEST(RealtimeKit, TheBlockingPoolIsRaisedToANormalPriorityEveryThreadOfIt) {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 3});
    rt.start();
    // The pool's threads, each at its lowered nice value (one job held per thread until all came).
    std::mutex mu;
    std::condition_variable cv;
    std::vector<pid_t> tids;
    for (int i = 0; i < 3; ++i) {
        boost::asio::post(rt.blocking_pool(), [&] {
            std::unique_lock lock(mu);
            tids.push_back(gettid_());
            cv.notify_all();
            cv.wait_for(lock, vortell::test::kEventually, [&] { return tids.size() == 3; });
        });
    }
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, vortell::test::kEventually, [&] { return tids.size() == 3; }));
    }
    install();
    set_refuse(false);
    const std::size_t before = raised().size();
    std::string refused;
    rt.raise_blocking(runtime::kRaisedBlockingNice, [&](const std::string& why) { refused = why; });
    const auto seen = raised();
    std::vector<pid_t> asked;
    for (std::size_t i = before; i < seen.size(); ++i) {
        EXPECT_EQ(std::get<2>(seen[i]), runtime::kRaisedBlockingNice);
        asked.push_back(static_cast<pid_t>(std::get<1>(seen[i])));
    }
    std::sort(asked.begin(), asked.end());
    std::sort(tids.begin(), tids.end());
    EXPECT_EQ(asked, tids) << "every thread of the pool asks, once";
    if (::geteuid() == 0) {
        EXPECT_EQ(refused, "");
        for (pid_t tid : tids) {
            errno = 0;
            EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), runtime::kRaisedBlockingNice);
        }
    }
    runtime::set_priority_broker({});
    runtime::set_realtime_broker({});
    rt.stop();
    rt.join();
}

}  // namespace
}  // namespace vortell::platform::rtkit
