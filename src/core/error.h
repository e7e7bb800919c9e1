// The one error of every operation and command: a machine code the front end branches on and a
// message already written in the UI language that was current when the error was made.
//
// An error made from the system's own texts also keeps what its message says (`phrase`), so
// that whoever keeps the error for later (a document's status, an account's status) can show it
// again in the UI language of that later moment. Answers to commands and log lines use `message`.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/phrase.h"

namespace vortell {

// The complete set of codes; their snake_case names are the JSON form.
enum class ErrorCode {
    invalid_input,
    not_found,
    missing_key,
    conflict,
    coming_soon,
    corrupt_file,
    internal,
    db,
    io,
    timeout,
    unauthorized,
    network,
    cancelled,
    no_credit,
    rate_limited,
    provider,
    provider_unavailable,
    wrong_password,
    version_too_new,
    confirmation_required,
    secrets,
};

std::string_view code_name(ErrorCode code);
std::optional<ErrorCode> code_from_name(std::string_view name);

struct AppError {
    ErrorCode code = ErrorCode::internal;
    std::string message;
    // What `message` says, when it was written from the system's texts; absent when the message
    // is all there is (a library's, a peer's or a log's text). Shared: errors are copied often,
    // their phrase never changes.
    std::shared_ptr<const i18n::Phrase> phrase;

    static AppError make(ErrorCode code, std::string message);
    // The message in the current UI language, and the phrase kept beside it.
    static AppError make(ErrorCode code, i18n::Phrase phrase);
    static AppError invalid(std::string message);
    // `thing` is the localised name of what is missing, with its article ("The call").
    static AppError not_found(std::string_view thing);
    static AppError not_found(const i18n::Phrase& thing);
    // `name` is the display name of the provider or feature.
    static AppError coming_soon(std::string_view name);

    // Conversions from the errors of the libraries the system uses; `detail` is the library's
    // own description.
    static AppError no_row();                           // a query that must return a row found none
    static AppError db(std::string_view detail);        // any other database error
    static AppError io(std::string_view detail);        // file-system error
    static AppError json(std::string_view detail);      // JSON reader or writer error
    static AppError shell(std::string_view detail);     // window, tray, notifications, dialogs
    static AppError internal(std::string_view detail);  // a bug: an escaped exception, a broken invariant
    static AppError csv(std::string_view detail);       // CSV writer error

    // What the error says: its phrase, or its message as it stands (also when the message was
    // changed after the error was made, or was made in another UI language than the caller's).
    i18n::Phrase said() const;
    // The same error (its code) saying `phrase` instead: a hint that replaces or wraps what it
    // said, kept as a phrase so that the error reads in the UI language of whoever keeps it.
    AppError& reword(i18n::Phrase phrase);

    // "[code] message", as in log lines.
    std::string text() const;
    // {"code": ..., "message": ...} in that order.
    nlohmann::ordered_json to_json() const;

    // The same code and message (the phrase is the message in another form).
    bool operator==(const AppError& o) const { return code == o.code && message == o.message; }
};

// Debug form: AppError { code: "db", message: "x" }.
std::ostream& operator<<(std::ostream& os, const AppError& e);

template <class T>
using Result = std::expected<T, AppError>;

// The text of an exception for a log line or an internal error: its `what()`, or
// "excepție necunoscută" for something that is not a std::exception.
std::string exception_text(const std::exception_ptr& e);

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }
inline std::unexpected<AppError> fail(ErrorCode code, std::string message) {
    return fail(AppError::make(code, std::move(message)));
}
inline std::unexpected<AppError> fail(ErrorCode code, i18n::Phrase phrase) {
    return fail(AppError::make(code, std::move(phrase)));
}

}  // namespace vortell

// Unwraps a Result inside a function that itself returns a Result (coroutines use VT_CO_TRY):
//   auto agent = VT_TRY(db::agents::get(db, id));
#define VT_TRY(...)                                                              \
    ({                                                                           \
        auto&& vt_try_result_ = (__VA_ARGS__);                                   \
        if (!vt_try_result_) return std::unexpected(std::move(vt_try_result_).error()); \
        std::move(*vt_try_result_);                                              \
    })

// The same for Result<void>.
#define VT_CHECK(...)                                                            \
    do {                                                                         \
        auto&& vt_check_result_ = (__VA_ARGS__);                                 \
        if (!vt_check_result_) return std::unexpected(std::move(vt_check_result_).error()); \
    } while (0)

// The same inside a coroutine that returns a Result: declares `decl` from the value, or ends the
// coroutine with the error. The expression may await; it is bound to a named local on its own
// line first, which g++ 12 needs (a co_await inside a condition miscompiles).
//   VT_CO_TRY(auto settings, load_settings(state));
//   VT_CO_TRY(auto reply, co_await client.ask(request));
#define VT_CO_TRY(decl, ...) VT_CO_TRY_IMPL_(decl, VT_CO_CAT_(vt_co_try_, __LINE__), __VA_ARGS__)
#define VT_CO_TRY_IMPL_(decl, tmp, ...)                                          \
    auto tmp = (__VA_ARGS__);                                                    \
    if (!tmp) co_return std::unexpected(std::move(tmp).error());                 \
    decl = std::move(*tmp)

// The same for Result<void> inside a coroutine.
#define VT_CO_CHECK(...)                                                         \
    do {                                                                         \
        auto vt_co_check_result_ = (__VA_ARGS__);                                \
        if (!vt_co_check_result_) co_return std::unexpected(std::move(vt_co_check_result_).error()); \
    } while (0)

#define VT_CO_CAT_(a, b) VT_CO_CAT2_(a, b)
#define VT_CO_CAT2_(a, b) a##b
