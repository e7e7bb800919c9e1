/*
 * Turns an error code into its fixed text and tells whether a captured exception is Asio's report
 * of a cancelled operation.
 */
#include "platform/runtime/error.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vortell::runtime {

std::string_view errc_name(Errc code) {
    switch (code) {
        case Errc::timed_out: return "timed_out";
        case Errc::cancelled: return "cancelled";
        case Errc::closed: return "closed";
        case Errc::empty: return "empty";
        case Errc::full: return "full";
        case Errc::failed: break;
    }
    return "failed";
}

bool is_cancellation(const std::exception_ptr& e) {
    // Rethrowing a null exception_ptr is undefined behaviour, so the absence of an exception is
    // answered here, as no cancellation.
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace vortell::runtime
