/*
 * Binds every command name to the code that runs it, in one table built at compile time. Most
 * entries pair a reader with a job: the reader turns the call's arguments into a struct and the
 * job receives that struct with the service, while no_args stands in where a job takes only the
 * service. Entries made with runtime_command name a task instead of a job, and settings_set
 * supplies its own run function directly. The dispatcher looks a call up by its name and runs the
 * entry it finds, so a command without an entry here is answered as not found.
 */
#include "quorel/commands/command_table.hpp"

#include "backup_commands.hpp"
#include "cloud_commands.hpp"
#include "item_commands.hpp"
#include "security_commands.hpp"
#include "session_commands.hpp"
#include "settings_commands.hpp"
#include "sync_commands.hpp"
#include "tool_commands.hpp"
#include "transfer_commands.hpp"
#include "update_commands.hpp"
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
    job_command<&items_search_read, &items_search_job>("items_search"),
    job_command<&items_window_read, &items_window_job>("items_window"),
    job_command<&no_args, &items_counts_job>("items_counts"),
    job_command<&item_id_read, &item_get_job>("item_get"),
    job_command<&item_field_read, &item_reveal_job>("item_reveal"),
    job_command<&item_field_read, &item_copy_job>("item_copy"),
    job_command<&item_save_read, &item_save_job>("item_save"),
    job_command<&item_id_read, &item_trash_job>("item_trash"),
    job_command<&item_id_read, &item_restore_job>("item_restore"),
    job_command<&item_id_read, &item_delete_job>("item_delete"),
    job_command<&no_args, &trash_empty_job>("trash_empty"),
    job_command<&item_id_read, &totp_code_job>("totp_code"),
    job_command<&totp_qr_scan_read, &totp_qr_scan_job>("totp_qr_scan"),
    job_command<&totp_qr_discard_read, &totp_qr_discard_job>("totp_qr_discard"),
    job_command<&generator_generate_read, &generator_generate_job>("generator_generate"),
    job_command<&strength_estimate_read, &strength_estimate_job>("strength_estimate"),
    job_command<&no_args, &password_health_job>("password_health"),
    job_command<&no_args, &breach_check_job>("breach_check"),
    job_command<&clipboard_copy_read, &clipboard_copy_job>("clipboard_copy"),
    job_command<&no_args, &quick_unlock_status_job>("quick_unlock_status"),
    job_command<&quick_unlock_set_read, &quick_unlock_set_job>("quick_unlock_set"),
    job_command<&no_args, &session_touch_job>("session_touch"),
    job_command<&backup_create_read, &backup_create_job>("backup_create"),
    job_command<&backup_path_read, &backup_verify_job>("backup_verify"),
    job_command<&backup_restore_read, &backup_restore_job>("backup_restore"),
    job_command<&no_args, &backup_auto_get_job>("backup_auto_get"),
    job_command<&backup_auto_set_read, &backup_auto_set_job>("backup_auto_set"),
    job_command<&no_args, &backup_auto_run_now_job>("backup_auto_run_now"),
    job_command<&import_read, &import_preview_job>("import_preview"),
    job_command<&import_read, &import_commit_job>("import_commit"),
    job_command<&export_file_read, &export_file_job>("export_file"),
    job_command<&no_args, &hardware_key_status_job>("hardware_key_status"),
    job_command<&hardware_key_register_read, &hardware_key_enable_job>("hardware_key_enable"),
    job_command<&hardware_key_register_read, &hardware_key_add_job>("hardware_key_add"),
    job_command<&hardware_key_remove_read, &hardware_key_remove_job>("hardware_key_remove"),
    job_command<&no_args, &hardware_key_cancel_job>("hardware_key_cancel"),
    job_command<&password_proof_read, &hardware_key_disable_job>("hardware_key_disable"),
    job_command<&password_proof_read, &recovery_code_create_job>("recovery_code_create"),
    job_command<&vault_unlock_recovery_read, &vault_unlock_recovery_job>("vault_unlock_recovery"),
    job_command<&recovery_finish_read, &recovery_finish_job>("recovery_finish"),
    job_command<&master_password_change_read, &master_password_change_job>("master_password_change"),
    job_command<&no_args, &settings_get_job>("settings_get"),
    CommandEntry{"settings_set", &settings_set_command_run},
    job_command<&emergency_kit_save_read, &emergency_kit_save_job>("emergency_kit_save"),
    runtime_command<&update_check_read, &update_check_task>("update_check"),
    runtime_command<&no_args, &update_install_task>("update_install"),
    job_command<&no_args, &installation_info_job>("installation_info"),
    runtime_command<&account_open_read, &account_open_task>("account_open"),
    job_command<&no_args, &sync_status_job>("sync_status"),
    job_command<&sync_link_start_read, &sync_link_start_job>("sync_link_start"),
    job_command<&sync_link_open_read, &sync_link_open_job>("sync_link_open"),
    job_command<&no_args, &sync_link_poll_job>("sync_link_poll"),
    job_command<&no_args, &sync_link_cancel_job>("sync_link_cancel"),
    job_command<&no_args, &sync_refresh_job>("sync_refresh"),
    job_command<&sync_device_rename_read, &sync_device_rename_job>("sync_device_rename"),
    job_command<&sync_device_revoke_read, &sync_device_revoke_job>("sync_device_revoke"),
    job_command<&no_args, &sync_unlink_local_job>("sync_unlink_local"),
    job_command<&no_args, &cloud_backup_status_job>("cloud_backup_status"),
    job_command<&cloud_backup_set_read, &cloud_backup_set_job>("cloud_backup_set"),
    job_command<&no_args, &cloud_backup_run_now_job>("cloud_backup_run_now"),
    job_command<&no_args, &cloud_backup_list_job>("cloud_backup_list"),
    job_command<&cloud_backup_restore_read, &cloud_backup_restore_job>("cloud_backup_restore"),
    job_command<&cloud_backup_id_read, &cloud_backup_delete_job>("cloud_backup_delete"),
    job_command<&no_args, &cloud_backup_delete_all_job>("cloud_backup_delete_all"),
});

}  // namespace

// The table has static storage duration, so a view of it stays valid for the whole run and can be
// copied freely. As an example, a call named "item_trash" finds the entry whose reader
// item_id_read fills ItemIdArgs and whose job item_trash_job passes true to the service. The entry
// for "item_delete" uses the same reader and argument struct, so the argument types would not
// reveal two such jobs being swapped; take care that the name matches the job when adding or
// moving entries.
CommandTableView command_table() noexcept { return kCommands.view(); }

}  // namespace quorel::commands
