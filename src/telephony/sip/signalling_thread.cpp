#include "telephony/sip/signalling_thread.h"

#include <future>
#include <thread>

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vortell::telephony::sip {

boost::asio::any_io_executor signalling_executor() {
    namespace asio = boost::asio;
    // Never destroyed: an account's sockets and timers may still be on it while the process exits.
    static asio::io_context* const context = [] {
        auto* c = new asio::io_context(1);
        std::thread([c] {
            ::pthread_setname_np(::pthread_self(), "vortell-sip");
            auto work = asio::make_work_guard(*c);
            c->run();
        }).detach();
        return c;
    }();
    return context->get_executor();
}

std::expected<int, std::string> raise_signalling_thread(int nice) {
    // The broker raises the thread that asks, so the signalling thread asks itself.
    std::promise<std::expected<int, std::string>> answer;
    auto got = answer.get_future();
    boost::asio::post(signalling_executor(), [&answer, nice] { answer.set_value(runtime::raise_this_thread(nice)); });
    return got.get();
}

}  // namespace vortell::telephony::sip
