/*
 * Serves the settings and saves the emergency kit. The settings change is handled as a whole call:
 * it takes the arguments, looks up the service, notes the old values, saves, and compares old with
 * new to start the after-effects before it answers. Those run in three places: the update hook on
 * the current thread, the installation flush on the pool and the capture switch on the main loop.
 * The remaining commands are plain readers and jobs.
 */
#include "settings_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "quorel/platform/capture.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/state_files.hpp"
#include "quorel/service/text.hpp"
#include "quorel/shell/emergency_kit.hpp"

namespace quorel::commands {

namespace {

// The values settings_set compares with the saved ones.
struct PreviousSettings {
  records::UpdateChannel update_channel = records::UpdateChannel::Stable;
  bool installation_stats = false;
};

// On the main thread: the main window hidden from screen capture, or shown again. The Linux layer
// reports the switch unsupported; like any failure of it, that is ignored.
void capture_protection_post(const CommandRuntime& runtime, std::shared_ptr<service::AppService> service, bool enabled) {
  // The task may run after the caller has finished, so it holds its own shared_ptr to keep the
  // service alive until then.
  runtime.main_loop.post([service = std::move(service), enabled] {
    if (!service->main_window) return;
    const auto window = service->main_window->call();
    if (!window) return;
    (void)platform::set_capture_protection(*window, enabled);
  });
}

}  // namespace

std::expected<SettingsSetArgs, std::string> settings_set_read(const CallArgs& args) {
  SettingsSetArgs out;
  QUOREL_ARG_TAKE(out.settings, args.required<records::SettingsInput>("settings", records::settings_input_read));
  return out;
}

std::expected<EmergencyKitArgs, std::string> emergency_kit_save_read(const CallArgs& args) {
  EmergencyKitArgs out;
  QUOREL_ARG_TAKE(out.vault_id, args.required<std::string>("vaultId"));
  return out;
}

records::Settings settings_get_job(service::AppService& service) { return service::settings_current(service); }

service::AppResult<records::KitSaveResult> emergency_kit_save_job(service::AppService& service, EmergencyKitArgs& args) {
  auto path = shell::emergency_kit_write(service, args.vault_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return records::KitSaveResult{service::path_display(*path)};
}

void settings_set_command_run(const CommandRuntime& runtime, PendingCall& call) {
  using Reply = CommandReply<records::Settings>;
  auto args = detail::args_take<&settings_set_read>(call);
  if (!args) return;
  std::shared_ptr<service::AppService> service = runtime.state.app_state_lookup();
  if (!service) {
    args.reset();
    return call.responder.answer(reply_write(Reply::internal(kNotInitialized)));
  }
  // Must be filled before the save, because settings_current would afterwards no longer give the
  // old values. Only the two compared fields are kept; the full copy ends with the inner block.
  PreviousSettings previous;
  {
    const records::Settings current = service::settings_current(*service);
    previous.update_channel = current.update_channel;
    previous.installation_stats = current.installation_stats;
  }
  std::optional<records::Settings> saved;
  Reply reply = detail::guarded<records::Settings>([&]() -> service::AppResult<records::Settings> {
    auto result = service::settings_set_run(*service, args->settings);
    // Copied out because the after-effects need the settings themselves, not the reply. If the
    // save fails or throws, saved stays empty and they are all skipped.
    if (result) saved = *result;
    return result;
  });
  args.reset();
  // Only a save that went through all its steps has after-effects.
  if (saved) {
    // Only a change from on to off flushes: true to false does, while false to true and an
    // unchanged value do not. The hook can be unset, so it is tested before use.
    if (previous.installation_stats && !saved->installation_stats && service->hooks.installation_deletes_flush) {
      // Detached: the reply neither waits for the flush nor learns how it went.
      (void)runtime.pool.submit([service] {
        try {
          service->hooks.installation_deletes_flush(service);
        } catch (...) {
        }
      });
    }
    if (previous.update_channel != saved->update_channel && service->hooks.pending_update_forget) {
      service->hooks.pending_update_forget();
    }
    // Posted after each successful save, even when the value is the same as before.
    capture_protection_post(runtime, service, saved->screen_capture_protection);
  }
  // Gives up this function's share before the answer; tasks already queued hold their own.
  service.reset();
  call.responder.answer(reply_write(std::move(reply)));
}

}  // namespace quorel::commands
