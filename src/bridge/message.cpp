#include "bridge/message.h"

#include "core/i18n.h"

namespace vortell::bridge {
namespace {

constexpr std::string_view kMalformed = "malformed command message";

constexpr i18n::Text kTooDeep{
    "Mesajul comenzii are mai mult de {} niveluri imbricate și nu a fost executat.",
    "The command message is nested more than {} levels deep and was not run.",
    "Il messaggio del comando ha più di {} livelli annidati e non è stato eseguito.",
    "El mensaje del comando tiene más de {} niveles anidados y no se ha ejecutado."};
constexpr i18n::Text kTooLong{
    "Mesajul comenzii are peste {} MB și nu a fost executat.",
    "The command message is larger than {} MB and was not run.",
    "Il messaggio del comando supera {} MB e non è stato eseguito.",
    "El mensaje del comando supera {} MB y no se ha ejecutado."};

}  // namespace

std::expected<CommandMessage, Refusal> read_command_message(std::string_view text) {
    auto refuse = [](std::string why, json::Value id = nullptr) {
        return std::unexpected(Refusal{std::move(why), std::move(id)});
    };
    if (text.size() > kMaxMessageBytes) return refuse(i18n::format(kTooLong, kMaxMessageBytes >> 20));
    auto parsed = json::parse(text);
    if (!parsed && parsed.error().too_deep) {
        // The page still waits for its answer: it gets it under the message's id when that can
        // be read without the rest.
        return refuse(i18n::format(kTooDeep, json::kMaxDepth), json::top_level_scalar(text, "id").value_or(nullptr));
    }
    if (!parsed) return refuse(std::string(kMalformed));
    json::Value& m = *parsed;
    if (!m.is_object()) return refuse(std::string(kMalformed));
    auto id = m.find("id");
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return refuse(std::string(kMalformed), id != m.end() ? std::move(*id) : json::Value(nullptr));
    CommandMessage out;
    out.cmd = std::move(cmd->get_ref<std::string&>());
    if (auto args = m.find("args"); args != m.end()) out.args = std::move(*args);
    if (id != m.end()) out.id = std::move(*id);
    return out;
}

}  // namespace vortell::bridge
