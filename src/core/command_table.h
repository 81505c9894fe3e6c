#pragma once
// Routing of the pages' named commands. One table lists every command with
// its argument readers (in reading order), its guard and where its body runs:
// on the event-loop thread inside the handler, or as a task on the runtime.
// Bodies live in their units; the list is in command_list.cpp.
//
// Handling one call: the name is matched exactly (an unknown name is left to
// the bridge, which answers "Command {} not found"); the arguments are read in
// order and the first failure answers "invalid args `{key}` for command
// `{name}`: {reason}"; the guard is tested after all arguments were read and
// before anything else; then the body runs and its value (null for none) or
// error text is the answer. For task commands all of this happens inside the
// task, and the handler returns at once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/result.h"
#include "core/guards.h"
#include "platform/shell.h"

namespace nimbrel {

class App;

enum class Runs { loop, task };

// What the handler supplies besides the page's arguments.
struct CommandContext {
  App& app;
  std::string label;  // the calling window, as the core labelled it
};

// One argument: its key and how its kind reads it. Readers give the reason
// text only; the table wraps it.
template <class T>
struct ArgSpec {
  using Value = T;
  std::string key;
  // `value` is null when the key is absent.
  Result<T> (*read)(const JsonValue* value, std::string_view command, std::string_view key);
};

namespace arg {

// A key that must be present; read as T (text, boolean, number as double,
// std::uint64_t, a list, nlohmann::json for "any JSON value", or a record
// with its own read_json).
template <class T>
ArgSpec<T> required(std::string key) {
  return ArgSpec<T>{std::move(key), [](const JsonValue* value, std::string_view command,
                                       std::string_view k) -> Result<T> {
                      if (value == nullptr) return fail(fmt::format("command {} missing required key {}", command, k));
                      return read_as<T>(*value);
                    }};
}

// Absent or null: no value; anything else is read as T.
template <class T>
ArgSpec<std::optional<T>> optional(std::string key) {
  return ArgSpec<std::optional<T>>{
      std::move(key), [](const JsonValue* value, std::string_view, std::string_view) -> Result<std::optional<T>> {
        if (value == nullptr) return std::optional<T>();
        return read_as<std::optional<T>>(*value);
      }};
}

// The kinds by name.
inline ArgSpec<std::string> text(std::string key) { return required<std::string>(std::move(key)); }
inline ArgSpec<std::optional<std::string>> opt_text(std::string key) { return optional<std::string>(std::move(key)); }
inline ArgSpec<bool> boolean(std::string key) { return required<bool>(std::move(key)); }
inline ArgSpec<std::optional<bool>> opt_boolean(std::string key) { return optional<bool>(std::move(key)); }
inline ArgSpec<double> number(std::string key) { return required<double>(std::move(key)); }
inline ArgSpec<std::uint64_t> whole(std::string key) { return required<std::uint64_t>(std::move(key)); }
inline ArgSpec<std::optional<std::uint32_t>> opt_whole(std::string key) {
  return optional<std::uint32_t>(std::move(key));
}
inline ArgSpec<std::vector<std::string>> texts(std::string key) {
  return required<std::vector<std::string>>(std::move(key));
}
inline ArgSpec<std::optional<std::vector<std::string>>> opt_texts(std::string key) {
  return optional<std::vector<std::string>>(std::move(key));
}
inline ArgSpec<nlohmann::json> value(std::string key) { return required<nlohmann::json>(std::move(key)); }
inline ArgSpec<std::optional<nlohmann::json>> opt_value(std::string key) {
  return optional<nlohmann::json>(std::move(key));
}
inline ArgSpec<std::optional<std::vector<nlohmann::json>>> opt_values(std::string key) {
  return optional<std::vector<nlohmann::json>>(std::move(key));
}
template <class Record>
ArgSpec<Record> record(std::string key) {
  return required<Record>(std::move(key));
}

}  // namespace arg

template <class... Specs>
std::tuple<Specs...> args(Specs... specs) {
  return std::tuple<Specs...>(std::move(specs)...);
}

// What a body answers: a value, or a value given as its compact JSON text.
using CommandAnswer = std::variant<Answer, AnswerText>;

struct CommandSpec {
  std::string name;
  Guard guard = Guard::none;
  Runs runs = Runs::loop;
  // Reads the arguments, tests the guard and runs the body.
  std::function<Result<CommandAnswer>(CommandContext&, const JsonValue& args)> call;
};

namespace command_detail {

inline Result<CommandAnswer> to_answer(Result<Answer> r) {
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}
inline Result<CommandAnswer> to_answer(Result<nlohmann::json> r) {
  if (!r) return fail(std::move(r.error()));
  return Answer(std::move(*r));
}
inline Result<CommandAnswer> to_answer(Result<void> r) {
  if (!r) return fail(std::move(r.error()));
  return Answer(nullptr);
}
inline Result<CommandAnswer> to_answer(nlohmann::json v) { return Answer(std::move(v)); }
inline Result<CommandAnswer> to_answer(Answer v) { return v; }
inline Result<CommandAnswer> to_answer(AnswerText v) { return v; }

template <class Body, class Tuple, class Values, std::size_t... I>
Result<CommandAnswer> read_and_run(const std::string& name, Guard guard, const Tuple& specs, const Body& body,
                                    CommandContext& ctx, const JsonValue& args, std::index_sequence<I...>) {
  Values values;
  std::optional<std::string> error;
  [[maybe_unused]] auto lookup = [&](const std::string& key) -> const JsonValue* {
    return args.is_object() ? args.find(key) : nullptr;
  };
  (
      [&] {
        if (error) return;
        const auto& spec = std::get<I>(specs);
        auto read = spec.read(lookup(spec.key), name, spec.key);
        if (!read) {
          error = fmt::format("invalid args `{}` for command `{}`: {}", spec.key, name, read.error());
        } else {
          std::get<I>(values).emplace(std::move(*read));
        }
      }(),
      ...);
  if (error) return fail(std::move(*error));
  if (auto allowed = check_guard(guard, ctx.label); !allowed) return fail(std::move(allowed.error()));
  if constexpr (std::is_void_v<decltype(body(ctx, std::move(*std::get<I>(values))...))>) {
    body(ctx, std::move(*std::get<I>(values))...);
    return Answer(nullptr);
  } else {
    return to_answer(body(ctx, std::move(*std::get<I>(values))...));
  }
}

}  // namespace command_detail

// A table entry. `body` takes the context and the read values in order and
// returns nothing (answer null), a JSON value (sorted `json` or field-ordered
// `Answer`), an AnswerText, Result<void>, Result<json> or Result<Answer>.
template <class... Specs, class Body>
CommandSpec command(std::string name, Runs runs, Guard guard, std::tuple<Specs...> specs, Body body) {
  CommandSpec spec;
  spec.name = name;
  spec.guard = guard;
  spec.runs = runs;
  spec.call = [name, guard, specs = std::move(specs), body = std::move(body)](
                  CommandContext& ctx, const JsonValue& a) -> Result<CommandAnswer> {
    using Values = std::tuple<std::optional<typename Specs::Value>...>;
    return command_detail::read_and_run<Body, std::tuple<Specs...>, Values>(
        name, guard, specs, body, ctx, a, std::index_sequence_for<Specs...>{});
  };
  return spec;
}

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandSpec> commands);

  // The bridge's handler: false for an unknown name (the bridge answers it).
  bool handle(App& app, Invocation& call) const;
  const CommandSpec* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<CommandSpec> commands_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace nimbrel
