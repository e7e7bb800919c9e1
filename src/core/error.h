// The one error of every operation and command: a machine code the front end branches on and a
// message already written in the UI language that was current when the error was made.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

    static AppError make(ErrorCode code, std::string message);
    static AppError invalid(std::string message);
    // `thing` is the localised name of what is missing, with its article ("The call").
    static AppError not_found(std::string_view thing);
    // `name` is the display name of the provider or feature.
    static AppError coming_soon(std::string_view name);

    // Conversions from the errors of the libraries the system uses; `detail` is the library's
    // own description.
    static AppError no_row();                           // a query that must return a row found none
    static AppError db(std::string_view detail);        // any other database error
    static AppError io(std::string_view detail);        // file-system error
    static AppError json(std::string_view detail);      // JSON reader or writer error
    static AppError shell(std::string_view detail);     // window, tray, events, plug-ins
    static AppError csv(std::string_view detail);       // CSV writer error

    // "[code] message", as in log lines.
    std::string text() const;
    // {"code": ..., "message": ...} in that order.
    nlohmann::ordered_json to_json() const;

    bool operator==(const AppError&) const = default;
};

// Debug form: AppError { code: "db", message: "x" }.
std::ostream& operator<<(std::ostream& os, const AppError& e);

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }
inline std::unexpected<AppError> fail(ErrorCode code, std::string message) {
    return fail(AppError::make(code, std::move(message)));
}

}  // namespace vortell

// Unwraps a Result inside a function that itself returns a Result (not inside coroutines):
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
