#include "quorel/commands/command_table.hpp"

#include "vault_commands.hpp"

namespace quorel::commands {

namespace {

// Entries join as their jobs come: job_command<&read, &job>("name").
constexpr auto kCommands = make_command_table(std::array{
    job_command<&no_args, &vault_list_job>("vault_list"),
    job_command<&vault_open_file_read, &vault_open_file_job>("vault_open_file"),
    job_command<&vault_rename_read, &vault_rename_job>("vault_rename"),
    job_command<&vault_forget_read, &vault_forget_job>("vault_forget"),
    job_command<&vault_create_read, &vault_create_job>("vault_create"),
    job_command<&vault_unlock_read, &vault_unlock_job>("vault_unlock"),
    job_command<&no_args, &vault_lock_job>("vault_lock"),
});

}  // namespace

CommandTableView command_table() noexcept { return kCommands.view(); }

}  // namespace quorel::commands
