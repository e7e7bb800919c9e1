// Reading the values of one stored row as far as they can be read.
//
// A row was written by this version, by an older one, by the import of a backup (from any
// version, edited or damaged) or by hand with a database tool. One damaged value must cost that
// value, never the row, the list it is in or the command that reads it: every store maps its
// rows through `Cells`, which reads each value by these rules.
//
//   damage                                          read as
//   JSON that does not parse, or not of the shape   absent: NULL, or the store's default
//   an enumeration text that is not one            absent (or the store's named fallback)
//   text whose bytes are not UTF-8                   each ill-formed sequence as one U+FFFD; JSON
//                                                    is read after the same replacement
//   a value of another storage class (a BLOB in a    absent
//   text column, text in an integer column)
//
// Each damaged value is logged once per process with its table, its row and its column (a list
// read every few seconds must not fill the log) and the read goes on. What a row cannot be told
// without (its key) is read by the store before it builds a `Cells`.
//
// `Cells` reads; it never repairs a row in place: what the file holds stays for the owner to
// see, copy or delete. An import checks the rows it takes before they are written
// (transfer/repair.h, against db/shapes.h), so what it brings is what this version writes.
//
// Cost: a well-formedness pass over each text read (no allocation unless it is damaged).
// Threading: a `Cells` lives inside one `Db::with`; the once-only log is shared and locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/sqlite.h"

namespace vortell::db {

enum class Damage {
    not_json,       // a JSON column whose text does not parse
    wrong_shape,    // JSON that parses, but not as the column's record
    unknown_value,  // an enumeration text that names no value
    not_utf8,       // text with bytes that are not UTF-8 (read with U+FFFD)
    wrong_type,     // a value of another storage class than the column's
};

// Logs, once per process for each (table, row, column), that a stored value is damaged and how it
// is read. At most a few thousand distinct values are remembered; past that one line says that
// further damage goes unlogged. Safe from any thread.
void report_damage(std::string_view table, std::string_view row, std::string_view column, Damage damage);
// For tests: forgets what was reported, and counts the lines written so far.
void test_forget_reported_damage();
std::uint64_t test_damage_lines();

// The value of a key column as the log and the store name the row: a text as stored, an integer
// in decimal, "" for anything else.
std::string key_text(const Row& row, int i);

class Cells {
public:
    // `table` and `key` name the row in the log ("calls", its id); both must outlive the Cells.
    Cells(const Row& row, std::string_view table, std::string_view key) : row_(row), table_(table), key_(key) {}

    bool is_null(int i) const { return row_.is_null(i); }
    const Row& row() const { return row_; }

    // Text columns. NOT NULL ones give "" for a value of another class; bytes that are not UTF-8
    // read with U+FFFD.
    std::string text(int i) const;
    std::optional<std::string> opt_text(int i) const;
    // The stored bytes as they are (a file path the store must find again); absent for a value
    // of another class.
    std::optional<std::string> raw_text(int i) const;

    // Integer and real columns: a value of another class reads as absent (or `fallback`).
    std::optional<std::int64_t> opt_i64(int i) const;
    std::int64_t i64(int i, std::int64_t fallback = 0) const { return opt_i64(i).value_or(fallback); }
    std::optional<double> opt_f64(int i) const;
    bool boolean(int i, bool fallback = false) const { return opt_i64(i).transform([](auto v) { return v != 0; }).value_or(fallback); }

    // An enumeration: absent for NULL, or for a text that names no value (reported).
    template <json::HasEnum E>
    std::optional<E> enumeration(int i) const {
        auto t = opt_text(i);
        if (!t) return std::nullopt;
        auto e = json::enum_from_str<E>(*t);
        if (!e) {
            report(i, Damage::unknown_value);
            return std::nullopt;
        }
        return *e;
    }

    // The parsed JSON value: absent for NULL or for text that does not parse (reported).
    std::optional<json::Value> value(int i) const;
    // A JSON column read as `T`: absent for NULL, or for damage (reported). Of a key repeated in
    // one object (which no writer of this version makes) the last counts.
    template <class T>
    std::optional<T> json(int i) const {
        auto v = value(i);
        if (!v) return std::nullopt;
        auto r = json::read<T>(*v);
        if (!r) {
            report(i, Damage::wrong_shape);
            return std::nullopt;
        }
        return std::move(*r);
    }
    // A JSON column that always holds a value (a list, an object): its default when damaged.
    template <class T>
    T json_or_default(int i) const {
        auto r = json<T>(i);
        return r ? std::move(*r) : T{};
    }

    // Reports the damage of column `i` of this row (for checks the store makes itself).
    void report(int i, Damage damage) const;

private:
    const Row& row_;
    std::string_view table_;
    std::string_view key_;
};

}  // namespace vortell::db
