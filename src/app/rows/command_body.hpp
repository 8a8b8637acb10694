// How a command body is written and how the frame calls it. A body is a
// plain function whose parameters say what it needs:
//
//   Result<std::string> validate_stream_target(const RtmpTarget& target);
//   Result<void> start_stream(MediaEngine& engine, app::EventEmitter& events, const RtmpTarget& target);
//   CompactJson get_scenes(const SharedState& shared);
//
// Leading parameters are given by the frame, in any order, each at most once:
//   MediaEngine&          the engine under its exclusive lock (row: write)
//   const MediaEngine&    the engine under its shared lock (row: read)
//   const SharedState&    the managed state (rows that use it)
//   app::EventEmitter&    the page's events
//   app::ShellServices&   what the bodies reach of the window (hotkey
//                         registration, the open-file dialog)
//   CallArrival           when the call reached the native side (by value
//                         or const reference)
// The remaining parameters are the row's arguments in row order, each the
// argument's own type (by value or const reference): string -> std::string,
// boolean -> bool, number -> float, i32 -> std::int32_t, u8 -> std::uint8_t,
// u32 -> std::uint32_t, array of strings -> std::vector<std::string>, any JSON
// value -> JsonValue, named types -> the record (RtmpTarget, AppSettings, ...).
//
// The body answers one of these, bare or inside a Result (whose error text is
// the command's error, unchanged):
//   void                        null
//   std::string                 a JSON string of the text
//   std::optional<std::string>  the text, or null
//   JsonValue                   free-form JSON, written compact
//   CompactJson                 text already written by the project's writers
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/shared_state.hpp"
#include "app/shell/shell_interfaces.hpp"
#include "base/result.hpp"
#include "state/arg_readers.hpp"

namespace orvex {

namespace app {
class ShellServices;
}

// A reply value that a body has already written as compact JSON text.
struct CompactJson {
  std::string text;
};

// When a call reached the native side: taken as the dispatcher takes the
// call, before it waits for its lane or for the engine. A body that acts on
// the user's moment (a recording's press) takes it rather than the moment it runs.
struct CallArrival {
  std::chrono::steady_clock::time_point at;
};

// What the frame hands an erased body: the engine under the row's lock (null
// for rows without engine), the managed state, the events, the typed
// arguments, the call's arrival.
struct BodyCall {
  MediaEngine* engine;
  const SharedState& shared;
  app::EventEmitter& events;
  app::ShellServices& shell;
  std::span<const ArgValue> args;
  CallArrival arrival{std::chrono::steady_clock::now()};
};

// The erased body: the reply as compact JSON text, or the error text.
using CommandBody = std::function<Result<std::string>(const BodyCall&)>;
// The same as a plain function, as the table's rows hold it.
using BodyFunction = Result<std::string> (*)(const BodyCall&);

namespace command_frame {

// What one parameter of a body is.
enum class ParamKind : std::uint8_t { engine_write, engine_read, shared, events, shell, arrival, argument, unsupported };

struct ParamInfo {
  ParamKind kind;
  ArgType arg_type;  // for arguments
};

template <class T>
constexpr std::size_t arg_index_of() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = std::variant_size_v<ArgValue>;
    ((std::is_same_v<T, std::variant_alternative_t<I, ArgValue>> ? (found = I, 0) : 0), ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<ArgValue>>{});
}

template <class P>
constexpr ParamKind param_kind() {
  using V = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<P, MediaEngine&>) return ParamKind::engine_write;
  else if constexpr (std::is_same_v<P, const MediaEngine&>) return ParamKind::engine_read;
  else if constexpr (std::is_same_v<P, const SharedState&>) return ParamKind::shared;
  else if constexpr (std::is_same_v<P, app::EventEmitter&>) return ParamKind::events;
  else if constexpr (std::is_same_v<P, app::ShellServices&>) return ParamKind::shell;
  else if constexpr (std::is_same_v<V, CallArrival> && (!std::is_reference_v<P> || std::is_same_v<P, const V&>))
    return ParamKind::arrival;
  else if constexpr (arg_index_of<V>() < std::variant_size_v<ArgValue> &&
                     (!std::is_reference_v<P> || std::is_same_v<P, const V&>))
    return ParamKind::argument;
  else return ParamKind::unsupported;
}

template <class P>
constexpr ParamInfo param_info() {
  constexpr ParamKind kind = param_kind<P>();
  if constexpr (kind == ParamKind::argument)
    return {kind, static_cast<ArgType>(arg_index_of<std::remove_cvref_t<P>>())};
  else
    return {kind, ArgType::any};
}

// The parameter and result types of a function, function pointer or lambda.
template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class R, class... P>
struct signature<R (*)(P...)> {
  using result = R;
  using params = std::tuple<P...>;
};
template <class R, class... P>
struct signature<R (*)(P...) noexcept> : signature<R (*)(P...)> {};
template <class R, class... P>
struct signature<R(P...)> : signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct signature<R (C::*)(P...) const> : signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct signature<R (C::*)(P...)> : signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct signature<R (C::*)(P...) const noexcept> : signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct signature<R (C::*)(P...) noexcept> : signature<R (*)(P...)> {};

template <class R>
struct unwrap_result {
  using type = R;
};
template <class R>
struct unwrap_result<Result<R>> {
  using type = R;
};

template <class V>
constexpr bool is_reply_type = std::is_void_v<V> || std::is_same_v<V, std::string> ||
                               std::is_same_v<V, std::optional<std::string>> || std::is_same_v<V, JsonValue> ||
                               std::is_same_v<V, CompactJson>;

// The reply text of one answered value.
std::string reply_text(const std::string& text);
std::string reply_text(const std::optional<std::string>& text);
std::string reply_text(const JsonValue& value);
inline std::string reply_text(CompactJson&& json) { return std::move(json.text); }
inline std::string reply_null() { return "null"; }

// The parameter of the I-th position, taken from the call.
template <class P, std::size_t ArgPos>
decltype(auto) give(const BodyCall& call) {
  constexpr ParamKind kind = param_kind<P>();
  if constexpr (kind == ParamKind::engine_write) return static_cast<MediaEngine&>(*call.engine);
  else if constexpr (kind == ParamKind::engine_read) return static_cast<const MediaEngine&>(*call.engine);
  else if constexpr (kind == ParamKind::shared) return static_cast<const SharedState&>(call.shared);
  else if constexpr (kind == ParamKind::events) return static_cast<app::EventEmitter&>(call.events);
  else if constexpr (kind == ParamKind::shell) return static_cast<app::ShellServices&>(call.shell);
  else if constexpr (kind == ParamKind::arrival) return static_cast<const CallArrival&>(call.arrival);
  else {
    static_assert(kind == ParamKind::argument,
                  "a command body's parameters are MediaEngine&, const MediaEngine&, const SharedState&, "
                  "app::EventEmitter&, app::ShellServices&, CallArrival and the argument types of state/arg_readers.hpp (by value or const reference)");
    return static_cast<const std::remove_cvref_t<P>&>(std::get<std::remove_cvref_t<P>>(call.args[ArgPos]));
  }
}

// Position among the arguments of parameter I: the arguments before it.
template <class Params, std::size_t I>
constexpr std::size_t arg_position() {
  return []<std::size_t... J>(std::index_sequence<J...>) {
    return ((param_kind<std::tuple_element_t<J, Params>>() == ParamKind::argument ? 1u : 0u) + ... + 0u);
  }(std::make_index_sequence<I>{});
}

template <class Body, class Params, std::size_t... I>
decltype(auto) call_body(Body& body, const BodyCall& call, std::index_sequence<I...>) {
  return body(give<std::tuple_element_t<I, Params>, arg_position<Params, I>()>(call)...);
}

// Calls `body` with what it asks of the call and writes its answer.
template <class Body>
Result<std::string> invoke(Body& body, const BodyCall& call) {
  using Sig = signature<Body>;
  using Params = typename Sig::params;
  using R = typename Sig::result;
  using V = typename unwrap_result<R>::type;
  static_assert(is_reply_type<V>,
                "a command body answers void, std::string, std::optional<std::string>, JsonValue or CompactJson, "
                "bare or in a Result");
  {
    constexpr auto seq = std::make_index_sequence<std::tuple_size_v<Params>>{};
    if constexpr (std::is_same_v<R, Result<void>>) {
      auto r = call_body<Body, Params>(body, call, seq);
      if (!r) return r.error();
      return reply_null();
    } else if constexpr (std::is_void_v<R>) {
      call_body<Body, Params>(body, call, seq);
      return reply_null();
    } else if constexpr (std::is_same_v<R, V>) {
      return reply_text(call_body<Body, Params>(body, call, seq));
    } else {
      auto r = call_body<Body, Params>(body, call, seq);
      if (!r) return std::move(r).error();
      return reply_text(std::move(*r));
    }
  }
}

// A body held by value behind the erased signature.
template <class Body>
CommandBody erase(Body body) {
  return [body = std::move(body)](const BodyCall& call) mutable { return invoke(body, call); };
}

// The erased call of a plain function, usable in a constant table.
template <auto Fn>
Result<std::string> call_function(const BodyCall& call) {
  auto body = Fn;
  return invoke(body, call);
}

template <class Body>
constexpr auto describe_params() {
  using Params = typename signature<Body>::params;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ParamInfo, sizeof...(I)>{param_info<std::tuple_element_t<I, Params>>()...};
  }(std::make_index_sequence<std::tuple_size_v<Params>>{});
}

template <auto Fn>
inline constexpr auto kParamsOf = describe_params<decltype(Fn)>();

// Whether one of the parameters is of this kind.
template <std::size_t N>
constexpr bool takes(const std::array<ParamInfo, N>& params, ParamKind kind) {
  for (const ParamInfo& p : params)
    if (p.kind == kind) return true;
  return false;
}

}  // namespace command_frame

}  // namespace orvex
