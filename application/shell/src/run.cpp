#include "quorel/shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quorel/core/heap.hpp"
#include "quorel/platform/folders.hpp"
#include "quorel/shell/assets.hpp"
#include "quorel/shell/config.hpp"
#include "quorel/shell/folders.hpp"
#include "quorel/shell/process.hpp"
#include "quorel/shell/single_instance.hpp"
#include "quorel/shell/webkit_tuning.hpp"
#include "setup.hpp"
#include "shell.hpp"
#include "update_setup.hpp"
#include "window_guard.hpp"

namespace quorel::shell {
namespace {

constexpr int kStartFailed = 101;
constexpr std::size_t kContextStack = 8u * 1024 * 1024;

int start_failed(std::string_view why) {
  std::string line = "avvio di Quorel non riuscito: ";
  line.append(why);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kStartFailed;
}

// What the configuration thread hands back: the assembled context, or why it could not be.
struct StartContext {
  std::expected<AppContext, std::string> context = std::unexpected(std::string("not built"));
};

void* context_build(void* out) {
  pthread_setname_np(pthread_self(), "quorel-context");
  static_cast<StartContext*>(out)->context = generate_context(embedded_assets(), isolation_world_name());
  return nullptr;
}

// The configuration on a thread with an 8 MiB stack. The error line is the whole message.
std::expected<AppContext, std::string> context_generate() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  StartContext start;
  pthread_t thread{};
  const int made = pthread_create(&thread, &attr, context_build, &start);
  pthread_attr_destroy(&attr);
  if (made != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(made));
  pthread_join(thread, nullptr);
  if (!start.context) {
    std::string line = "the generated application context failed during its creation: ";
    line.append(start.context.error());
    return std::unexpected(std::move(line));
  }
  return std::move(*start.context);
}

}  // namespace

int run(int argc, char** argv) {
  // Only a test run keeps WebKit's inspector server, which WebDriver drives; this runs before any
  // thread exists.
  const std::span<char*> given(argv, static_cast<std::size_t>(argc > 0 ? argc : 0));
  if (std::ranges::none_of(given.empty() ? given : given.subspan(1), [](const char* a) { return std::string_view(a) == "--automation"; }))
    inspector_environment_clear();
  // Our extension loads only through WebKit's own bundle.
  injected_bundle_environment_clear();
  (void)process_harden();
  // GLib, WebKit and the hand-over reader all open descriptors as they go: the whole allowance.
  (void)descriptor_limit_raise();
  core::heap_tune();

  ShellOptions options;
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    args.push_back(arg);
    if (arg == "--automation") options.automation = true;
    if (arg == "--fast-kdf") options.fast_kdf = true;
    if (arg.starts_with("--sync-origin=")) options.sync_origin = arg.substr(arg.find('=') + 1);
  }
  // Before any thread or WebKit reads the environment.
  webkit_environment_tune();
  // Only a test run may point the program at another account server.
  if (!options.automation) options.sync_origin.clear();

  // First of all: a later start hands over and ends before anything else happens.
  auto roaming = platform::roaming_folder();
  const auto fallback = roaming ? *roaming / "Quorel" : std::filesystem::path("/tmp");
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto claim = instance_claim(instance_folder(fallback), app_config().identifier, handover_message(cwd, args));
  if (!claim) return start_failed(claim.error());
  if (std::holds_alternative<HandedOver>(*claim)) return 0;
  auto& listener = std::get<InstanceListener>(*claim);

  auto context = context_generate();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return kStartFailed;
  }

  if (gtk_init_check(nullptr, nullptr) == FALSE) return start_failed("nessuno schermo disponibile (DISPLAY)");

  static Shell* shell = new Shell(options);  // lives until the process ends
  app_facilities_prepare(shell->host().facilities());
  if (auto built = shell->window_build(); !built) return start_failed(built.error());
  shell->instance_watch(listener);
  quit_signals_watch(*shell);
  g_idle_add(
      [](gpointer) -> gboolean {
        if (auto ready = setup_app(*shell); !ready) {
          std::fflush(stdout);
          ::_exit(start_failed(ready.error()));
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
  shell->run();
  // The exit lock has run; jobs and background threads end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace quorel::shell
