// Everything shown when one call is opened: the result of `call_get`.
#pragma once

#include <optional>
#include <vector>

#include "core/json.h"
#include "models/call.h"

namespace vortell::models {

// `Run` is the after-call run record, which belongs to after-call processing (an area above this
// one); it is written by its own writer. `CallDetail<json::Ordered>` takes a run already written.
template <class Run>
struct CallDetail {
    Call call;                         // numbers masked when the settings ask for masked numbers
    std::vector<CallTurn> turns;       // ordered by at_ms, then idx
    std::optional<Run> after_call;     // the call's latest run (highest run number), if any
    bool after_call_runnable = false;  // the check for a run started by hand passes now

    bool operator==(const CallDetail&) const = default;
};
template <class Run>
constexpr auto json_record(const CallDetail<Run>*) {
    using D = CallDetail<Run>;
    return json::record<D>("CallDetail", json::req("call", &D::call), json::req("turns", &D::turns),
                           json::opt("after_call", &D::after_call),
                           json::req("after_call_runnable", &D::after_call_runnable));
}

}  // namespace vortell::models
