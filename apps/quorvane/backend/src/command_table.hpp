#pragma once

// The twelve commands: each row holds the command's name, its arguments in the order they are
// decoded (key and reader), and its body.

#include <nlohmann/json.hpp>
#include <runtime/executor.hpp>

#include <span>
#include <string_view>

#include "quorvane/app_state.hpp"
#include "quorvane/responder.hpp"

namespace quorvane::command_table {

// Decodes the arguments of `command` from `arguments` and, when they all decode, runs its body.
using Run = runtime::Task<Answer> (*)(AppState& state, const nlohmann::json& arguments,
                                      std::string_view command);

struct Command {
    std::string_view name;
    Run run;
};

// Every command, ordered by the length of its name.
std::span<const Command> commands();

// The command named exactly `name` (bytes, case-sensitive), or null.
const Command* find(std::string_view name);

}  // namespace quorvane::command_table
