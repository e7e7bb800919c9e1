// A small RAII wrapper over the SQLite C API, for the stores of this area.
//
// `Conn` owns one connection, `Stmt` one prepared statement, `Row` is a view of the statement's
// current row. Every failure comes back as an `AppError` converted the one way the system
// converts database errors: a query that had to return a row and found none gives `not_found`
// ("The record doesn't exist."), everything else `db` ("Database error: {}"). The SQLite headers
// stay inside sqlite.cpp; callers only see these types.
//
// Threading: a `Conn` is not thread-safe (opened without the library's mutex). The shared
// connection is reached only through `Db::with` / `Db::tx` (db/db.h), which serialise it.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vortell::db {

struct RawConn;  // the library's connection, opaque here
struct RawStmt;  // the library's statement, opaque here

// The library's error for a value of the wrong type in a row ("Invalid column type Null at
// index: 3, name: summary") or for a text a column encoding could not read.
AppError column_type_error(int index, std::string_view name, std::string_view found);
AppError conversion_error(int index, std::string_view detail);

// SQL NULL as a bind argument.
struct Null {};
inline constexpr Null null{};

struct Blob {
    std::span<const std::uint8_t> bytes;
};

// A count read from SQL as unsigned; a negative value (which no count gives) reads as 0.
inline std::uint64_t count_value(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The storage class of one value of a row, as the library keeps it.
enum class StorageClass { null, integer, real, text, blob };

class Row {
public:
    int columns() const;
    StorageClass storage(int i) const;
    std::string_view name(int i) const;
    bool is_null(int i) const;
    // Fails (code db) on NULL or on a value of another type, as a typed read of the column does.
    Result<std::string> text(int i) const;
    Result<std::optional<std::string>> opt_text(int i) const;
    Result<std::int64_t> i64(int i) const;
    Result<std::optional<std::int64_t>> opt_i64(int i) const;
    Result<double> f64(int i) const;
    Result<std::optional<double>> opt_f64(int i) const;
    Result<bool> boolean(int i) const;  // integer, non-zero is true
    Result<std::vector<std::uint8_t>> blob(int i) const;

private:
    friend class Stmt;
    explicit Row(RawStmt* s) : s_(s) {}
    RawStmt* s_;
};

class Stmt {
public:
    Stmt() = default;
    Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    int parameter_count() const;

    // Parameters are numbered from 1.
    Result<void> bind(int i, Null);
    Result<void> bind(int i, std::int64_t v);
    Result<void> bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Result<void> bind(int i, std::uint16_t v) { return bind(i, static_cast<std::int64_t>(v)); }
    Result<void> bind(int i, std::uint32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
    // SQLite integers are signed 64-bit: larger values are refused rather than wrapped.
    Result<void> bind(int i, std::uint64_t v) {
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return fail(AppError::db("integer out of range"));
        return bind(i, static_cast<std::int64_t>(v));
    }
    Result<void> bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
    Result<void> bind(int i, double v);
    Result<void> bind(int i, std::string_view v);
    Result<void> bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Result<void> bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Result<void> bind(int i, Blob v);
    template <class T>
    Result<void> bind(int i, const std::optional<T>& v) {
        if (!v) return bind(i, null);
        return bind(i, *v);
    }
    template <class... A>
    Result<void> bind_all(const A&... args) {
        int i = 0;
        Result<void> r;
        ((r ? (r = bind(++i, args), 0) : 0), ...);
        return r;
    }

    // One step: true with a row to read, false when the statement is done.
    Result<bool> step();
    Row row() const { return Row(s_); }
    Result<void> reset();

private:
    friend class Conn;
    explicit Stmt(RawStmt* s) : s_(s) {}
    RawStmt* s_ = nullptr;
};

// What a scalar SQL function sees of each argument: absent for SQL NULL, else its text.
// Arguments of any other SQL type make the calling statement fail before the body runs.
using SqlTextArgs = std::span<const std::optional<std::string_view>>;
// The body returns the text result (nullopt = SQL NULL); it must not throw.
using SqlTextFn = std::function<std::optional<std::string>(SqlTextArgs)>;

struct OpenFlags {
    bool create = true;
    bool uri = true;
};

class Conn {
public:
    Conn() = default;
    Conn(Conn&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Conn& operator=(Conn&& o) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    // Read-write, without the library's own mutex (the owner serialises every use).
    static Result<Conn> open(std::string_view path, OpenFlags flags = {});

    bool is_open() const { return c_ != nullptr; }
    // Runs a batch of statements (no parameters, no rows).
    Result<void> exec(std::string_view sql);
    Result<Stmt> prepare(std::string_view sql);
    // Runs one statement to its end and gives the number of rows it changed.
    template <class... A>
    Result<std::int64_t> execute(std::string_view sql, const A&... args) {
        auto st = VT_TRY(prepare(sql));
        VT_CHECK(st.bind_all(args...));
        while (VT_TRY(st.step())) {
        }
        return changes();
    }
    // The first row mapped by `map` (a callable `Result<T>(const Row&)`), or nullopt when the
    // statement gives no row.
    template <class F, class... A>
    auto query_opt(std::string_view sql, F&& map, const A&... args)
        -> Result<std::optional<typename std::invoke_result_t<F&, const Row&>::value_type>> {
        using T = typename std::invoke_result_t<F&, const Row&>::value_type;
        auto st = VT_TRY(prepare(sql));
        VT_CHECK(st.bind_all(args...));
        if (!VT_TRY(st.step())) return std::optional<T>{};
        return std::optional<T>(VT_TRY(map(st.row())));
    }
    // The first row, which must exist (else not_found, "The record doesn't exist.").
    template <class F, class... A>
    auto query_one(std::string_view sql, F&& map, const A&... args)
        -> Result<typename std::invoke_result_t<F&, const Row&>::value_type> {
        auto r = VT_TRY(query_opt(sql, map, args...));
        if (!r) return fail(AppError::no_row());
        return std::move(*r);
    }
    // Every row, mapped in order; the first failing row fails the whole query.
    template <class F, class... A>
    auto query_all(std::string_view sql, F&& map, const A&... args)
        -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
        using T = typename std::invoke_result_t<F&, const Row&>::value_type;
        auto st = VT_TRY(prepare(sql));
        VT_CHECK(st.bind_all(args...));
        std::vector<T> out;
        while (VT_TRY(st.step())) out.push_back(VT_TRY(map(st.row())));
        return out;
    }
    // Shorthands for a single integer or text in column 0 of the first row (which must exist).
    template <class... A>
    Result<std::int64_t> query_i64(std::string_view sql, const A&... args) {
        return query_one(sql, [](const Row& r) { return r.i64(0); }, args...);
    }

    // One pragma value read as an integer ("PRAGMA user_version").
    Result<std::int64_t> pragma_i64(std::string_view name);

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // False between BEGIN and COMMIT/ROLLBACK.
    bool autocommit() const;
    bool in_transaction() const { return !autocommit(); }
    // The contracts "REQUIRES: inside `Db::tx`" and "must not run inside `Db::tx`", checked in
    // builds without NDEBUG (the test build).
    void assert_in_transaction() const { assert(in_transaction() && "REQUIRES: inside Db::tx"); }
    void assert_no_transaction() const { assert(!in_transaction() && "must not run inside Db::tx"); }
    // Rolls back an open transaction, ignoring any error of the ROLLBACK itself.
    void rollback_quietly();
    Result<void> busy_timeout(int ms);
    // Whether the connection's last failure was its storage's, not the statement's: no room on
    // the file system (SQLITE_FULL), or an I/O error on the database's files (which a full disk
    // also gives when a journal or its shared memory cannot grow). Such a write may pass later,
    // once room comes back; a refused statement never does. Read it right after the failing
    // call, inside the same `Db::with`.
    bool storage_failed() const;
    // Whether that failure was the lack of room itself: SQLITE_FULL, or an I/O error the system
    // gave as "no space left" (ENOSPC, or EDQUOT of a quota). Read it as `storage_failed`.
    bool out_of_room() const;
    // Whether the connection's last call failed (false once a later one passed, a rollback too).
    bool failed_last() const;
    // The library keeps the write-ahead log and its shared index on disk when the connection
    // closes (emptied, not removed), so a later open needs no room to make them again.
    void keep_wal_files();

    // Registers a scalar function of UTF-8 texts.
    Result<void> create_function(std::string_view name, int n_args, bool deterministic,
                                 SqlTextFn fn);

    // The library's handle, for sqlite.cpp and tests that need the raw API.
    RawConn* raw() const { return c_; }

private:
    explicit Conn(RawConn* c) : c_(c) {}
    AppError last_error() const;
    RawConn* c_ = nullptr;
};

// The library's version text ("3.40.1").
std::string_view sqlite_version();

}  // namespace vortell::db
