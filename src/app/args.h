// Typed command bodies: a command declares its JSON arguments in order, and its handler receives
// them read into their types. A missing required argument, or a value that does not read as its
// type, refuses the call with a plain text naming the command and the key, before the handler
// runs. An argument declared `std::optional<T>` is absent when its member is missing or null.
//
//   dispatcher.register_command("agent_get", typed(
//       [](CommandContext& ctx, std::string id) -> Result<models::Agent> { ... },
//       arg<std::string>("id")));
//
// A handler returns `Result<T>` (T written in its JSON form; void answers null) or
// `boost::asio::awaitable<Result<T>>` when it must await (blocking pool, network).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "core/json.h"

namespace vortell::app {

template <class T>
struct ArgSpec {
    std::string_view key;
};
template <class T>
constexpr ArgSpec<T> arg(std::string_view key) {
    return {key};
}

// A JSON object whose record type belongs to an area not built yet: only its shape is checked.
struct AnyObject {
    json::Value value;
};
json::Expected<AnyObject> json_read(const json::Value& v, const AnyObject*);

// The refusal texts.
std::string missing_arg_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view detail);

namespace detail {

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<boost::asio::awaitable<T>> : std::true_type {};
template <class T>
struct awaitable_value;
template <class T>
struct awaitable_value<boost::asio::awaitable<T>> {
    using type = T;
};

template <class T>
std::optional<std::string> read_arg(std::string_view command, const json::Value& args, ArgSpec<T> spec,
                                    std::optional<T>& out) {
    const json::Value* v = nullptr;
    if (args.is_object()) {
        auto it = args.find(spec.key);
        if (it != args.end()) v = &*it;
    }
    if (v == nullptr || v->is_null()) {
        if constexpr (json::is_optional<T>::value) {
            out.emplace();
            return std::nullopt;
        } else {
            return missing_arg_text(command, spec.key);
        }
    }
    auto r = json::read<T>(*v);
    if (!r) return invalid_arg_text(command, spec.key, r.error().message);
    out.emplace(std::move(*r));
    return std::nullopt;
}

template <class... A, std::size_t... I>
std::optional<std::string> read_all([[maybe_unused]] std::string_view command, const json::Value& args,
                                    const std::tuple<ArgSpec<A>...>& specs,
                                    std::tuple<std::optional<A>...>& out, std::index_sequence<I...>) {
    std::optional<std::string> refusal;
    ((refusal ? void() : void(refusal = read_arg(command, args, std::get<I>(specs), std::get<I>(out)))), ...);
    return refusal;
}

template <class R>
bridge::CommandReply to_reply(Result<R>&& r) {
    if (!r) return bridge::CommandReply::failed(std::move(r).error());
    if constexpr (std::is_void_v<R>) {
        return bridge::CommandReply::ok(nullptr);
    } else if constexpr (std::is_same_v<R, json::Ordered>) {
        return bridge::CommandReply::ok(std::move(*r));
    } else {
        return bridge::CommandReply::ok(json::to_ordered(*r));
    }
}

}  // namespace detail

template <class F, class... A>
Command typed(F f, ArgSpec<A>... specs) {
    using Ret = std::invoke_result_t<F&, CommandContext&, A...>;
    auto spec_tuple = std::make_tuple(specs...);
    Command command;
    if constexpr (detail::is_awaitable<Ret>::value) {
        command.async = [f = std::move(f), spec_tuple](CommandContext& ctx,
                                                      json::Value args) -> boost::asio::awaitable<bridge::CommandReply> {
            std::tuple<std::optional<A>...> values;
            auto refusal = detail::read_all(ctx.name, args, spec_tuple, values, std::index_sequence_for<A...>{});
            if (refusal) co_return bridge::CommandReply::refused(std::move(*refusal));
            // Built in a named variable: g++ 12 mishandles temporaries made inside co_await.
            auto work = std::apply([&](auto&... v) { return f(ctx, std::move(*v)...); }, values);
            auto result = co_await std::move(work);
            co_return detail::to_reply(std::move(result));
        };
    } else {
        command.sync = [f = std::move(f), spec_tuple](CommandContext& ctx, const json::Value& args) -> bridge::CommandReply {
            std::tuple<std::optional<A>...> values;
            auto refusal = detail::read_all(ctx.name, args, spec_tuple, values, std::index_sequence_for<A...>{});
            if (refusal) return bridge::CommandReply::refused(std::move(*refusal));
            return detail::to_reply(std::apply([&](auto&... v) { return f(ctx, std::move(*v)...); }, values));
        };
    }
    return command;
}

}  // namespace vortell::app
