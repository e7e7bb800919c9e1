/*
 * Turns stored columns into optional values and logs what could not be read as expected. The
 * `Cells` readers build on each other: `value` takes its text from `opt_text`, which takes it from
 * `raw_text`, and each layer reports only the damage it detects. Reports meet in `report_damage`,
 * which uses one process-wide, mutex-guarded set to log a cell once.
 */
#include "db/cells.h"

#include <mutex>
#include <unordered_set>

#include "core/mutex.h"
#include "core/utf8.h"
#include "core/util.h"
#include "db/log.h"

namespace vortell::db {
namespace {

// A damaged database may hold any number of damaged values; the log names the first ones.
constexpr std::size_t kMaxRemembered = 4096;
// A key as the log shows it: a damaged one may be long or hold any bytes.
constexpr std::size_t kKeyChars = 64;

struct Reported {
    Mutex mu;
    // The separators keep neighbouring parts from running together: "ab" with "c" and "a" with
    // "bc" give different keys.
    std::unordered_set<std::string> seen;  // "table\0row\0column"
    bool full = false;
    std::uint64_t lines = 0;
};

Reported& reported() {
    static Reported r;
    return r;
}

std::string_view how_read(Damage d) {
    switch (d) {
        case Damage::not_json: return "nu e JSON; se citește ca lipsă";
        case Damage::wrong_shape: return "nu are forma așteptată; se citește ca lipsă";
        case Damage::unknown_value: return "nu e o valoare cunoscută; se citește ca lipsă";
        case Damage::not_utf8: return "nu e UTF-8; octeții greșiți se citesc ca U+FFFD";
        case Damage::wrong_type: return "are alt tip decât coloana; se citește ca lipsă";
    }
    return "";
}

}  // namespace

// The kind of damage is not part of the key, so a cell with bad bytes that then also fails to
// parse is logged for the bytes alone.
void report_damage(std::string_view table, std::string_view row, std::string_view column, Damage damage) {
    auto& r = reported();
    std::string key;
    key.reserve(table.size() + row.size() + column.size() + 2);
    key.append(table).push_back('\0');
    key.append(row).push_back('\0');
    key.append(column);
    {
        std::lock_guard lock(r.mu);
        if (r.seen.contains(key)) return;
        // The 4097th distinct cell triggers the closing notice, and later new ones return
        // silently. Cells already in the set have returned above.
        if (r.seen.size() >= kMaxRemembered) {
            if (r.full) return;
            r.full = true;
            ++r.lines;
            log().warn("db: prea multe valori deteriorate; următoarele nu se mai notează");
            return;
        }
        r.seen.insert(std::move(key));
        ++r.lines;
    }
    // Runs after the lock is released. The key is cut before the replacement, so a huge one is not
    // converted whole.
    const std::string shown_row = util::utf8_lossy(utf8::first_scalars(row, kKeyChars));
    log().warn("db: valoarea din {}.{} a rândului „{}” {}", table, column, shown_row, how_read(damage));
}

// Leaves `lines` untouched, so tests should compare counts before and after, not expect zero.
void test_forget_reported_damage() {
    auto& r = reported();
    std::lock_guard lock(r.mu);
    r.seen.clear();
    r.full = false;
}

std::uint64_t test_damage_lines() {
    auto& r = reported();
    std::lock_guard lock(r.mu);
    return r.lines;
}

std::string key_text(const Row& row, int i) {
    switch (row.storage(i)) {
        case StorageClass::text: return row.text(i).value_or(std::string());
        case StorageClass::integer: return std::to_string(row.i64(i).value_or(0));
        default: return {};
    }
}

void Cells::report(int i, Damage damage) const { report_damage(table_, key_, row_.name(i), damage); }

std::optional<std::string> Cells::raw_text(int i) const {
    const auto c = row_.storage(i);
    if (c == StorageClass::null) return std::nullopt;
    // NULL is ordinary absence and goes unreported; another storage class is damage.
    if (c != StorageClass::text) {
        report(i, Damage::wrong_type);
        return std::nullopt;
    }
    auto t = row_.text(i);
    if (!t) return std::nullopt;
    return std::move(*t);
}

std::optional<std::string> Cells::opt_text(int i) const {
    auto t = raw_text(i);
    if (t && !utf8::well_formed(*t)) {
        report(i, Damage::not_utf8);
        *t = util::utf8_lossy(*t);
    }
    return t;
}

std::string Cells::text(int i) const { return opt_text(i).value_or(std::string()); }

std::optional<std::int64_t> Cells::opt_i64(int i) const {
    const auto c = row_.storage(i);
    if (c == StorageClass::null) return std::nullopt;
    // The class is checked first because SQLite converts on request: the text "12abc" read as an
    // integer would give 12.
    if (c != StorageClass::integer) {
        report(i, Damage::wrong_type);
        return std::nullopt;
    }
    auto v = row_.i64(i);
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

std::optional<double> Cells::opt_f64(int i) const {
    const auto c = row_.storage(i);
    if (c == StorageClass::null) return std::nullopt;
    // Integers are accepted too, so a stored 3 reads as 3.0.
    if (c != StorageClass::real && c != StorageClass::integer) {
        report(i, Damage::wrong_type);
        return std::nullopt;
    }
    auto v = row_.f64(i);
    return v ? std::optional<double>(*v) : std::nullopt;
}

std::optional<json::Value> Cells::value(int i) const {
    auto t = opt_text(i);
    if (!t) return std::nullopt;
    auto v = json::parse(*t);
    if (!v) {
        report(i, Damage::not_json);
        return std::nullopt;
    }
    return std::move(*v);
}

}  // namespace vortell::db
