// The few ways an operation of the runtime ends without its value. Kept free of the rest of the
// system so that every area can use the runtime; callers turn these into their own errors
// (`timed_out` usually becomes the system's "timeout" code, `cancelled` its "cancelled").
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vortell::runtime {

enum class Errc {
    timed_out = 1,  // a deadline passed first
    cancelled,      // the owner cancelled the work
    closed,         // the other end of a channel is gone
    empty,          // try_receive found nothing buffered (the channel is still open)
    failed,         // work on the blocking pool threw; `message` holds what it said
};

std::string_view errc_name(Errc code);

struct Error {
    Errc code = Errc::failed;
    std::string message;  // empty except for `failed`

    bool operator==(Errc c) const { return code == c; }
};

template <class T>
using Outcome = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string message = {}) {
    return std::unexpected<Error>(Error{code, std::move(message)});
}

}  // namespace vortell::runtime
