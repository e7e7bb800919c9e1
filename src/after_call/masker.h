// Hiding the phone numbers of one call in the free texts after-call views show, when the
// setting `mask_numbers` is on.
//
// A number can appear in text written several ways: as typed (+40 722 000 111), as bare digits
// (40722000111) and, for a Romanian number, in national form (0722000111). The masker knows each
// form of each of the call's numbers with its masked text (`util::mask_phone`) and replaces every
// occurrence, longest form first, so a number written in full is replaced whole before its
// shorter forms are looked for. Forms need at least 6 ASCII digits; shorter numbers are never
// masked. A masker lives for one request and one call; it is never reused for another call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "after_call/history_types.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace vortell::after_call {

// The forms of one number, longest (in bytes) first, without repeats: the trimmed text, its ASCII
// digits and, for 11 digits starting "40", "0" and the last 9. Fewer than 6 digits: none.
std::vector<std::string> number_forms(std::string_view number);

class Masker {
public:
    // From the given numbers in order; absent ones are skipped.
    static Masker of(const std::vector<std::optional<std::string>>& numbers);
    // The call's from, to and forwarded-from numbers; an unknown call gives an empty masker.
    static Result<Masker> for_call(db::Conn& conn, std::string_view call_id);

    std::string text(std::string_view text) const;
    // In place: the item's caller (through mask_phone) and outcome, the answer, error and user
    // prompt, every round's text, reasoning and error, every step's arguments and result. The
    // instruction, the system prompt, the offered tools and the step's names stay as stored.
    void detail(AfterCallRunDetail& detail) const;
    // In place: the caller (through mask_phone) and the outcome line.
    void item(AfterCallHistoryItem& item) const;
    // In place, a call's latest run as its detail page shows it: the answer, the error, every
    // step's arguments and result. Tool and server names and the offered tools stay as stored.
    void run(AfterCallRun& run) const;

    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;  // (form, masked), longest form first
};

}  // namespace vortell::after_call
