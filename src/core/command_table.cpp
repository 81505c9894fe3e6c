/*
 * Looks up a page's command by name, runs it and passes its value or error to the caller's
 * responder. Loop commands are answered before the handler returns, task commands later from the
 * runtime. Both take the same path through run_call and deliver, so errors and exceptions are
 * answered alike.
 */
#include "core/command_table.h"

#include <exception>

#include "base/log.h"
#include "core/app.h"

namespace nimbrel {

namespace {

// Bodies do not throw by contract; a stray exception (a JSON access gone
// wrong) still becomes an answer instead of ending the process.
Result<CommandAnswer> run_call(const CommandSpec& spec, App& app, const std::string& label,
                               const nlohmann::json& args) {
  try {
    CommandContext ctx{app, label};
    return spec.call(ctx, from_nlohmann(args));
  } catch (const std::exception& e) {
    log_line("command", "{} failed: {}", spec.name, e.what());
    return fail(e.what());
  }
}

void deliver(const Responder& responder, Result<CommandAnswer> result) {
  if (!result) {
    responder.answer(Result<Answer>(fail(std::move(result.error()))));
  } else if (auto* text = std::get_if<AnswerText>(&*result)) {
    responder.answer(std::move(*text));
  } else {
    responder.answer(Result<Answer>(std::move(std::get<Answer>(*result))));
  }
}

}  // namespace

CommandTable::CommandTable(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {
  // Stores positions in the vector. For a duplicate name emplace keeps the first entry, so the
  // later one is listed but not found.
  for (std::size_t i = 0; i < commands_.size(); ++i) index_.emplace(commands_[i].name, i);
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &commands_[it->second];
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& c : commands_) out.push_back(c.name);
  return out;
}

bool CommandTable::handle(App& app, Invocation& call) const {
  const CommandSpec* spec = find(call.command);
  if (spec == nullptr) return false;
  if (spec->runs == Runs::loop) {
    deliver(call.responder, run_call(*spec, app, call.label, call.args));
    return true;
  }
  // Label, arguments and responder are copied because the task may run after `call` is gone.
  // `spec` points into this table, which must outlive the task, as must `app`.
  app.runtime().spawn([spec, &app, label = call.label, args = call.args, responder = call.responder] {
    deliver(responder, run_call(*spec, app, label, args));
  });
  // Means that the name was known, not that the command succeeded.
  return true;
}

}  // namespace nimbrel
