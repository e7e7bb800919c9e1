/*
 * Supplies the non-template parts of typed command arguments: a reader that checks only that a
 * value is a JSON object, and the refusal texts naming command and key.
 */
#include "app/args.h"

namespace vortell::app {

json::Expected<AnyObject> json_read(const json::Value& v, const AnyObject*) {
    if (!v.is_object()) return json::invalid_type(v, "a map");
    return AnyObject{v};
}

std::string missing_arg_text(std::string_view command, std::string_view key) {
    return fmt::format("invalid arguments for command {}: missing required key `{}`", command, key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view detail) {
    return fmt::format("invalid arguments for command {}: key `{}`: {}", command, key, detail);
}

}  // namespace vortell::app
