/*
 * Keeps a first-in, first-out queue of prepared dialog answers: push checks the JSON and stores
 * it, take hands out the oldest. A mutex guards the queue, so the methods may be called from
 * different threads.
 */
#include "platform/shell/dialog_answers.h"

#include <filesystem>

namespace vortell::platform::shell {

Result<void> DialogAnswers::push(const json::Value& paths) {
    // An empty optional stands for a null answer. An empty list is refused below, which is why
    // take may use front() unchecked.
    std::optional<std::vector<std::string>> answer;
    if (!paths.is_null()) {
        if (!paths.is_array() || paths.empty() || paths.size() > kMaxPaths) {
            return fail(AppError::invalid("test_dialog_answer: paths must be null or a list of 1 to " +
                                          std::to_string(kMaxPaths) + " absolute paths"));
        }
        answer.emplace();
        for (const auto& p : paths) {
            if (!p.is_string() || !std::filesystem::path(p.get<std::string>()).is_absolute()) {
                return fail(AppError::invalid("test_dialog_answer: every path must be absolute"));
            }
            answer->push_back(p.get<std::string>());
        }
    }
    std::lock_guard lock(mu_);
    if (queue_.size() >= kMaxQueued) {
        return fail(AppError::invalid("test_dialog_answer: " + std::to_string(kMaxQueued) + " answers already wait"));
    }
    queue_.push_back(std::move(answer));
    return {};
}

json::Ordered DialogAnswers::take(bool save) {
    std::optional<std::vector<std::string>> answer;
    {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return nullptr;
        answer = std::move(queue_.front());
        queue_.pop_front();
    }
    // A queued null and an empty queue both come back as null. With ["/a", "/b"] queued, save
    // gives "/a" and otherwise the whole list is returned.
    if (!answer) return nullptr;
    if (save) return answer->front();
    json::Ordered list = json::Ordered::array();
    for (auto& p : *answer) list.push_back(std::move(p));
    return list;
}

std::size_t DialogAnswers::size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

}  // namespace vortell::platform::shell
