#include "platform/runtime/timeout.h"

namespace vortell::runtime::detail {

asio::any_io_executor serialised(const asio::any_io_executor& ex) {
    // The strands the runtime makes: `Runtime::make_strand` and those of `spawn`.
    if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
        ex.target<asio::strand<asio::any_io_executor>>() != nullptr) {
        return ex;
    }
    return asio::make_strand(ex);
}

}  // namespace vortell::runtime::detail
