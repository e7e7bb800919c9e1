/*
 * Puts owning C++ types and Result values in front of SQLite's C calls. A connection compiles one
 * statement per call; the statement is bound, then stepped, and the row view reads whichever row
 * the last step stopped on, so its values must be taken before the next step or reset. Error texts
 * mostly come from the connection, which keeps only its latest error, so a message has to be built
 * before another library call on that connection. Registered SQL functions run the other way: the
 * library calls back into this code while a statement runs.
 */
#include "db/sqlite.h"

#include <cerrno>

#include <sqlite3.h>

#include <fmt/format.h>

#include <memory>

namespace vortell::db {
namespace {

// The opaque handle is the library's own pointer under another type, so these casts are valid only
// for pointers that `Conn::open` and `Conn::prepare` produced.
sqlite3* C(RawConn* c) { return reinterpret_cast<sqlite3*>(c); }
sqlite3_stmt* S(RawStmt* s) { return reinterpret_cast<sqlite3_stmt*>(s); }

// The library's message for a connection, or for a bare result code when there is none.
std::string message_of(sqlite3* db, int rc) {
    if (db != nullptr) {
        const int ext = sqlite3_extended_errcode(db);
        // The connection's text is more specific, but it is used only when it is about the same
        // failure. The low byte is the primary code: rc 19 (constraint) matches extended 2067
        // (unique constraint), since 2067 & 0xff is 19. Otherwise the generic text for rc is
        // given.
        if (ext == rc || (ext & 0xff) == (rc & 0xff)) return sqlite3_errmsg(db);
    }
    return sqlite3_errstr(rc);
}

std::string_view type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

AppError step_error(sqlite3_stmt* s, int rc) {
    sqlite3* db = sqlite3_db_handle(s);
    return AppError::db(message_of(db, rc));
}

}  // namespace

AppError column_type_error(int index, std::string_view name, std::string_view found) {
    return AppError::db(fmt::format("Invalid column type {} at index: {}, name: {}", found, index, name));
}

AppError conversion_error(int index, std::string_view detail) {
    return AppError::db(fmt::format("Conversion error from type Text at index: {}, {}", index, detail));
}

// ---- Row ----------------------------------------------------------------------------------------

int Row::columns() const { return sqlite3_column_count(S(s_)); }

// The view points into memory the library owns; copy it if it must outlive the statement.
std::string_view Row::name(int i) const {
    const char* n = sqlite3_column_name(S(s_), i);
    return n != nullptr ? std::string_view(n) : std::string_view{};
}

StorageClass Row::storage(int i) const {
    switch (sqlite3_column_type(S(s_), i)) {
        case SQLITE_INTEGER: return StorageClass::integer;
        case SQLITE_FLOAT: return StorageClass::real;
        case SQLITE_TEXT: return StorageClass::text;
        case SQLITE_BLOB: return StorageClass::blob;
        default: return StorageClass::null;
    }
}

bool Row::is_null(int i) const { return sqlite3_column_type(S(s_), i) == SQLITE_NULL; }

Result<std::string> Row::text(int i) const {
    // The type is asked before the value, because reading a column as text may convert it in place
    // and the type is undefined afterwards.
    const int t = sqlite3_column_type(S(s_), i);
    if (t != SQLITE_TEXT) return fail(column_type_error(i, name(i), type_name(t)));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(S(s_), i));
    // The length is asked after the text, so that it measures the UTF-8 form just returned. Using
    // it instead of a terminator keeps embedded NUL characters.
    const int n = sqlite3_column_bytes(S(s_), i);
    return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Row::opt_text(int i) const {
    // Only NULL becomes an empty optional; a value of another wrong type still fails in `text`.
    if (is_null(i)) return std::optional<std::string>{};
    return std::optional<std::string>(VT_TRY(text(i)));
}

Result<std::int64_t> Row::i64(int i) const {
    const int t = sqlite3_column_type(S(s_), i);
    if (t != SQLITE_INTEGER) return fail(column_type_error(i, name(i), type_name(t)));
    return static_cast<std::int64_t>(sqlite3_column_int64(S(s_), i));
}

Result<std::optional<std::int64_t>> Row::opt_i64(int i) const {
    if (is_null(i)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(VT_TRY(i64(i)));
}

Result<double> Row::f64(int i) const {
    const int t = sqlite3_column_type(S(s_), i);
    // An integer passes too and is widened, so a stored 3 reads as 3.0, while the text '3' is
    // refused.
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail(column_type_error(i, name(i), type_name(t)));
    return sqlite3_column_double(S(s_), i);
}

Result<std::optional<double>> Row::opt_f64(int i) const {
    if (is_null(i)) return std::optional<double>{};
    return std::optional<double>(VT_TRY(f64(i)));
}

Result<bool> Row::boolean(int i) const { return VT_TRY(i64(i)) != 0; }

Result<std::vector<std::uint8_t>> Row::blob(int i) const {
    const int t = sqlite3_column_type(S(s_), i);
    if (t != SQLITE_BLOB && t != SQLITE_TEXT) return fail(column_type_error(i, name(i), type_name(t)));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(S(s_), i));
    const int n = sqlite3_column_bytes(S(s_), i);
    // The library returns a null pointer for a zero-length blob, which is a valid empty value here
    // and not an error.
    if (p == nullptr || n <= 0) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(p, p + n);
}

// ---- Stmt ---------------------------------------------------------------------------------------

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    // Without this test a self-move would finalize the statement and then keep the dead pointer.
    if (this != &o) {
        if (s_ != nullptr) sqlite3_finalize(S(s_));
        s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
}

Stmt::~Stmt() {
    if (s_ != nullptr) sqlite3_finalize(S(s_));
}

int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(S(s_)); }

namespace {
Result<void> bind_rc(sqlite3_stmt* s, int rc) {
    if (rc == SQLITE_OK) return {};
    // The index was below 1 or above the number of parameters, for example a third argument bound
    // to a statement with two.
    if (rc == SQLITE_RANGE) {
        return fail(AppError::db(fmt::format("Invalid parameter count: the statement takes {}",
                                             sqlite3_bind_parameter_count(s))));
    }
    return fail(step_error(s, rc));
}
}  // namespace

Result<void> Stmt::bind(int i, Null) { return bind_rc(S(s_), sqlite3_bind_null(S(s_), i)); }
Result<void> Stmt::bind(int i, std::int64_t v) {
    return bind_rc(S(s_), sqlite3_bind_int64(S(s_), i, static_cast<sqlite3_int64>(v)));
}
Result<void> Stmt::bind(int i, double v) { return bind_rc(S(s_), sqlite3_bind_double(S(s_), i, v)); }
Result<void> Stmt::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes the library take its own copy before returning, so the caller's
    // buffer may go away before the statement is stepped.
    return bind_rc(S(s_), sqlite3_bind_text64(S(s_), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Stmt::bind(int i, Blob v) {
    return bind_rc(S(s_), sqlite3_bind_blob64(S(s_), i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Stmt::step() {
    const int rc = sqlite3_step(S(s_));
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is built first because the reset is a further library call on the same connection.
    // The reset then ends the failed run, so the statement does not stay active.
    auto err = step_error(S(s_), rc);
    sqlite3_reset(S(s_));
    return fail(std::move(err));
}

Result<void> Stmt::reset() {
    const int rc = sqlite3_reset(S(s_));
    if (rc != SQLITE_OK) return fail(step_error(S(s_), rc));
    // A library reset keeps the bound values; clearing them makes a parameter that is not bound
    // again NULL instead of its value from the previous run.
    sqlite3_clear_bindings(S(s_));
    return {};
}

// ---- Conn ---------------------------------------------------------------------------------------

Conn& Conn::operator=(Conn&& o) noexcept {
    if (this != &o) {
        // With close_v2 a connection that still has unfinalized statements is released only when
        // the last of them goes, so a `Stmt` may be destroyed after its `Conn`.
        if (c_ != nullptr) sqlite3_close_v2(C(c_));
        c_ = std::exchange(o.c_, nullptr);
    }
    return *this;
}

Conn::~Conn() {
    if (c_ != nullptr) sqlite3_close_v2(C(c_));
}

Result<Conn> Conn::open(std::string_view path, OpenFlags flags) {
    // The library takes a NUL-terminated name: an interior NUL cannot be expressed.
    if (path.find('\0') != std::string_view::npos) {
        return fail(AppError::db("file name contains a nul byte"));
    }
    int mode = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (flags.create) mode |= SQLITE_OPEN_CREATE;
    if (flags.uri) mode |= SQLITE_OPEN_URI;
    sqlite3* db = nullptr;
    const std::string name(path);
    const int rc = sqlite3_open_v2(name.c_str(), &db, mode, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still hands back a connection that holds the message and must be
        // closed. The text is copied before the close frees it.
        std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db != nullptr) sqlite3_close_v2(db);
        return fail(AppError::db(msg));
    }
    // From here calls return extended codes, which is why the checks below mask with 0xff before
    // comparing with a primary code.
    sqlite3_extended_result_codes(db, 1);
    return Conn(reinterpret_cast<RawConn*>(db));
}

AppError Conn::last_error() const { return AppError::db(sqlite3_errmsg(C(c_))); }

bool Conn::storage_failed() const {
    if (c_ == nullptr) return false;
    // For example a failed write gives 778 (SQLITE_IOERR_WRITE), and 778 & 0xff is 10,
    // SQLITE_IOERR.
    const int primary = sqlite3_extended_errcode(C(c_)) & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
}

bool Conn::out_of_room() const {
    if (c_ == nullptr) return false;
    const int primary = sqlite3_extended_errcode(C(c_)) & 0xff;
    if (primary == SQLITE_FULL) return true;
    if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return false;
    // An I/O or open failure has many causes; only the operating system's error number tells a
    // full disk or quota from the others.
    const int err = sqlite3_system_errno(C(c_));
    return err == ENOSPC || err == EDQUOT;
}

bool Conn::failed_last() const {
    if (c_ == nullptr) return false;
    const int primary = sqlite3_extended_errcode(C(c_)) & 0xff;
    // ROW and DONE are the normal results of a step, so they do not count as failures.
    return primary != SQLITE_OK && primary != SQLITE_ROW && primary != SQLITE_DONE;
}

void Conn::keep_wal_files() {
    if (c_ == nullptr) return;
    // The call takes the setting by pointer, and 1 switches it on. Its result is dropped: on
    // failure the connection simply closes in the default way.
    int on = 1;
    (void)sqlite3_file_control(C(c_), "main", SQLITE_FCNTL_PERSIST_WAL, &on);
}

Result<void> Conn::exec(std::string_view sql) {
    // `sqlite3_exec` needs a NUL-terminated text, which a view does not promise. It stops at the
    // first failing statement; those before it keep their effect unless a transaction is rolled
    // back.
    const std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(C(c_), text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err != nullptr ? err : message_of(C(c_), rc);
        // The message was allocated by the library, so it is freed with the library's function,
        // after being copied; null is accepted.
        sqlite3_free(err);
        return fail(AppError::db(msg));
    }
    return {};
}

Result<Stmt> Conn::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(C(c_), sql.data(), static_cast<int>(sql.size()), &s, &tail);
    if (rc != SQLITE_OK) {
        if (s != nullptr) sqlite3_finalize(s);
        return fail(last_error());
    }
    // Empty text or a lone comment compiles without error but yields no statement.
    if (s == nullptr) return fail(AppError::db("not an SQL statement"));
    // One statement per prepare: a second one would silently never run.
    if (tail != nullptr) {
        // `tail` points just past the first statement. "SELECT 1; \n" leaves only blanks and is
        // accepted; "SELECT 1; SELECT 2" leaves "SELECT 2" and is refused, as is a comment after
        // the semicolon.
        std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n' || rest.front() == '\t' ||
                                 rest.front() == '\r' || rest.front() == ';')) {
            rest.remove_prefix(1);
        }
        if (!rest.empty()) {
            sqlite3_finalize(s);
            return fail(AppError::db("Multiple statements provided"));
        }
    }
    return Stmt(reinterpret_cast<RawStmt*>(s));
}

Result<std::int64_t> Conn::pragma_i64(std::string_view name) {
    auto st = VT_TRY(prepare(fmt::format("PRAGMA {}", name)));
    if (st.parameter_count() != 0) {
        return fail(AppError::db(fmt::format("Invalid parameter count: the statement takes {}",
                                             st.parameter_count())));
    }
    if (!VT_TRY(st.step())) return fail(AppError::no_row());
    return st.row().i64(0);
}

// The library counts the latest finished INSERT, UPDATE or DELETE, without rows changed by
// triggers; other statements leave the number as it was.
std::int64_t Conn::changes() const { return sqlite3_changes64(C(c_)); }
std::int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(C(c_)); }
bool Conn::autocommit() const { return sqlite3_get_autocommit(C(c_)) != 0; }

void Conn::rollback_quietly() {
    // A ROLLBACK outside a transaction is an error, and some failures, such as a full disk, may
    // already have rolled back by themselves, so the state is checked first.
    if (c_ != nullptr && !autocommit()) sqlite3_exec(C(c_), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Conn::busy_timeout(int ms) {
    // A locked database is then retried for up to `ms` milliseconds before the call gives
    // SQLITE_BUSY; zero or less turns waiting off.
    const int rc = sqlite3_busy_timeout(C(c_), ms);
    if (rc != SQLITE_OK) return fail(last_error());
    return {};
}

namespace {

// Bridges the library's C callback to the `SqlTextFn` stored as the function's user data. The
// argument views point into the library's values and hold only for this call, so the body must not
// keep them.
void call_text_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* fn = static_cast<SqlTextFn*>(sqlite3_user_data(ctx));
    std::vector<std::optional<std::string_view>> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        const int t = sqlite3_value_type(argv[i]);
        if (t == SQLITE_NULL) {
            args.emplace_back(std::nullopt);
        } else if (t == SQLITE_TEXT) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
            const int n = sqlite3_value_bytes(argv[i]);
            args.emplace_back(std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(n)));
        } else {
            const std::string msg =
                fmt::format("Invalid function parameter type {} at index {}", type_name(t), i);
            sqlite3_result_error(ctx, msg.c_str(), -1);
            return;
        }
    }
    // An exception must not pass through the library's C frames, so each one becomes an error of
    // the calling statement.
    try {
        auto out = (*fn)(SqlTextArgs(args.data(), args.size()));
        if (!out) {
            sqlite3_result_null(ctx);
        } else {
            sqlite3_result_text64(ctx, out->data(), out->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    } catch (const std::exception& e) {
        sqlite3_result_error(ctx, e.what(), -1);
    } catch (...) {
        sqlite3_result_error(ctx, "unknown failure in an SQL function", -1);
    }
}

// The library calls this when the function is replaced, when the connection closes, or when
// registering fails.
void destroy_text_fn(void* p) { delete static_cast<SqlTextFn*>(p); }

}  // namespace

// The callable moves to the heap because the library keeps a bare pointer to it beyond this call;
// after `release` the library owns it. Set `deterministic` only if equal arguments give equal
// results, since the library may then reuse a result.
Result<void> Conn::create_function(std::string_view name, int n_args, bool deterministic, SqlTextFn fn) {
    auto holder = std::make_unique<SqlTextFn>(std::move(fn));
    int flags = SQLITE_UTF8;
    if (deterministic) flags |= SQLITE_DETERMINISTIC;
    const std::string fname(name);
    // On failure the library calls the destructor itself.
    const int rc = sqlite3_create_function_v2(C(c_), fname.c_str(), n_args, flags, holder.release(),
                                              call_text_fn, nullptr, nullptr, destroy_text_fn);
    if (rc != SQLITE_OK) return fail(last_error());
    return {};
}

std::string_view sqlite_version() { return sqlite3_libversion(); }

}  // namespace vortell::db
