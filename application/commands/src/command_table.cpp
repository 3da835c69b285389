#include "quorel/commands/command_table.hpp"

namespace quorel::commands {

namespace {

// Entries join as their jobs come: job_command<&read, &job>("name").
constexpr auto kCommands = make_command_table(std::array<CommandEntry, 0>{});

}  // namespace

CommandTableView command_table() noexcept { return kCommands.view(); }

}  // namespace quorel::commands
