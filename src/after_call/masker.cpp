/*
 * Builds a list of (form, masked) pairs from a call's phone numbers, then runs stored texts
 * through it so those numbers don't show. `for_call` reads up to three numbers from the call's row
 * and hands them to `of`, which expands them with `number_forms` and sorts the pairs. `item`,
 * `run` and `detail` edit their argument in place through `text`, which depends on that sort
 * order.
 */
#include "after_call/masker.h"

#include <algorithm>

#include "core/util.h"

namespace vortell::after_call {

std::vector<std::string> number_forms(std::string_view number) {
    const std::string_view trimmed = util::trim(number);
    std::string digits;
    for (char ch : trimmed) {
        if (ch >= '0' && ch <= '9') digits.push_back(ch);
    }
    if (digits.size() < 6) return {};
    std::vector<std::string> forms{std::string(trimmed), digits};
    if (digits.size() == 11 && digits.starts_with("40")) forms.push_back("0" + digits.substr(2));
    std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // `std::unique` drops only neighbours, which is enough here: the trimmed text is never shorter
    // than its digits and has the same length only when it is identical to them.
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return forms;
}

Masker Masker::of(const std::vector<std::optional<std::string>>& numbers) {
    Masker m;
    for (const auto& number : numbers) {
        if (!number) continue;
        for (auto& form : number_forms(*number)) {
            auto masked = util::mask_phone(form);
            // A form that `mask_phone` returns unchanged gets no pair, since replacing it would do
            // nothing.
            if (masked != form) m.pairs_.emplace_back(std::move(form), std::move(masked));
        }
    }
    // Sorted again across all the numbers: each number's forms arrive ordered, but a second
    // number's long form would otherwise come after the first one's short forms.
    std::stable_sort(m.pairs_.begin(), m.pairs_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return m;
}

// A failed read is returned as an error, so callers can tell it from an unknown call.
Result<Masker> Masker::for_call(db::Conn& conn, std::string_view call_id) {
    using Numbers = std::vector<std::optional<std::string>>;
    auto numbers = VT_TRY(conn.query_opt(
        "SELECT from_number, to_number, forwarded_from FROM calls WHERE id = ?1",
        [](const db::Row& r) -> Result<Numbers> {
            return Numbers{VT_TRY(r.opt_text(0)), VT_TRY(r.opt_text(1)), VT_TRY(r.opt_text(2))};
        },
        call_id));
    if (!numbers) return Masker{};
    return of(*numbers);
}

std::string Masker::text(std::string_view text) const {
    std::string out(text);
    for (const auto& [form, masked] : pairs_) {
        std::size_t at = out.find(form);
        if (at == std::string::npos) continue;
        std::string replaced;
        replaced.reserve(out.size());
        std::size_t from = 0;
        for (; at != std::string::npos; at = out.find(form, from)) {
            replaced.append(out, from, at - from);
            replaced += masked;
            // The search resumes past the match in the old text, so the masked text just written
            // is not searched again for the same form.
            from = at + form.size();
        }
        replaced.append(out, from, std::string::npos);
        out = std::move(replaced);
    }
    return out;
}

void Masker::item(AfterCallHistoryItem& item) const {
    if (item.caller) item.caller = util::mask_phone(*item.caller);
    item.outcome = text(item.outcome);
}

void Masker::run(AfterCallRun& r) const {
    auto in_place = [this](std::optional<std::string>& t) {
        if (t) t = text(*t);
    };
    in_place(r.answer);
    in_place(r.error);
    for (auto& s : r.steps) {
        s.args = text(s.args);
        in_place(s.result);
    }
}

void Masker::detail(AfterCallRunDetail& d) const {
    item(d.item);
    auto in_place = [this](std::optional<std::string>& t) {
        if (t) t = text(*t);
    };
    in_place(d.answer);
    in_place(d.error);
    in_place(d.prompt_user);
    for (auto& r : d.rounds) {
        r.text = text(r.text);
        in_place(r.reasoning);
        in_place(r.error);
    }
    for (auto& s : d.steps) {
        s.args = text(s.args);
        in_place(s.result);
    }
}

}  // namespace vortell::after_call
