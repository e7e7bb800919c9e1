/*
 * Masks phone numbers on a by-value copy of the call, so a record passed as an lvalue keeps its
 * full numbers.
 */
#include "models/call_view.h"

#include "core/util.h"

namespace vortell::models {

namespace {
void mask(std::optional<std::string>& number) {
    if (number) number = util::mask_phone(*number);
}
}  // namespace

Call for_ui(Call call, const Settings& settings) {
    if (!settings.mask_numbers) return call;
    mask(call.from_number);
    mask(call.to_number);
    mask(call.forwarded_from);
    return call;
}

}  // namespace vortell::models
