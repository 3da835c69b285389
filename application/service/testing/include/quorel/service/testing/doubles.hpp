#pragma once
// In-memory stand-ins for the nine adapters, a clock moved by hand, a private temporary folder and
// vault files made without key derivation: what the tests of the service and of every layer built
// on it use. All doubles are safe to call from several threads.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorel/core/values.hpp"
#include "quorel/service/adapters.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/hardware_keys.hpp"

namespace quorel::service::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  PlatformResult<void> write(const CredentialEntry& entry, std::span<const std::uint8_t> value) override;
  PlatformResult<std::optional<core::SecretBytes>> read(const CredentialEntry& entry) override;
  PlatformResult<void> remove(const CredentialEntry& entry) override;

  // Makes every call of that operation fail with a Keychain error until reset.
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_removes{false};
  // Only writes of this kind fail (with fail_writes set).
  std::optional<CredentialKind> fail_write_kind;
  // Runs at the start of every write, on the writing thread (set it before the store is shared).
  std::function<void()> before_write;
  // Calls made, failed ones included.
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};

  // Direct access for tests.
  std::optional<std::vector<std::uint8_t>> raw(const CredentialEntry& entry) const;
  void raw_set(const CredentialEntry& entry, std::vector<std::uint8_t> value);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<CredentialEntry, std::vector<std::uint8_t>> entries_;
};

class RecordingClipboard final : public ClipboardManager {
 public:
  PlatformResult<void> copy_secret(std::string_view text) override;
  PlatformResult<void> clear_now() override;
  PlatformResult<void> set_clear_delay(std::uint64_t seconds) override;

  std::atomic<bool> busy{false};
  std::atomic<int> copies{0};
  std::atomic<int> clears{0};
  std::atomic<std::uint64_t> delay{0};
  // Holds what was copied last (tests only).
  std::string last_copy() const;

 private:
  mutable std::mutex lock_;
  std::string last_;
};

class RecordingEvents final : public UiEvents {
 public:
  void on_locked(records::LockReason reason) override;
  void on_clipboard_cleared(bool cleared) override;
  void on_sync_state_changed(const records::SyncStatus& status) override;

  std::vector<records::LockReason> locked() const;
  void clear();
  std::atomic<int> clipboard_cleared{0};
  std::atomic<int> sync_changes{0};

 private:
  mutable std::mutex lock_;
  std::vector<records::LockReason> locked_;
};

class ScriptedDialogs final : public FileDialogs {
 public:
  std::optional<std::filesystem::path> save_emergency_kit(std::string_view) override { return next(); }
  std::optional<std::filesystem::path> pick_backup_folder() override { return next(); }
  std::optional<std::filesystem::path> open_backup() override { return next(); }
  std::optional<std::filesystem::path> pick_import_file() override { return next(); }
  std::optional<std::filesystem::path> save_export(std::string_view, std::string_view, std::string_view) override {
    return next();
  }
  std::optional<std::filesystem::path> pick_qr_image() override { return next(); }
  std::optional<std::filesystem::path> open_vault() override { return next(); }

  // The answer of the next dialog (none: the user closes it).
  void answer(std::optional<std::filesystem::path> path);
  std::atomic<int> shown{0};

 private:
  std::optional<std::filesystem::path> next();
  std::mutex lock_;
  std::optional<std::filesystem::path> answer_;
};

class FakeBreachApi final : public BreachApi {
 public:
  std::expected<std::vector<std::string>, BreachError> fetch_ranges(std::span<const std::string> prefixes,
                                                                    const core::BreachCancel& cancelled) override;
  std::mutex lock;
  std::map<std::string, std::string> ranges;  // by prefix; an unknown prefix answers ""
  std::optional<BreachError> failure;
  std::vector<std::string> asked;  // every prefix fetched, in order
  // Runs before each prefix is answered (a test may lock the vault there).
  std::function<void()> before_each;
};

class FakeMainWindow final : public MainWindowProbe {
 public:
  std::optional<std::uintptr_t> call() override { return handle; }
  std::optional<std::uintptr_t> handle = 1;
};

class FakeQuickUnlock final : public QuickUnlockProvider {
 public:
  std::expected<std::uint8_t, std::uint8_t> availability() override;
  std::expected<void, QuickUnlockError> enroll(std::string_view key_name) override;
  std::expected<core::SecretBytes, QuickUnlockError> sign(std::string_view key_name,
                                                           std::span<const std::uint8_t> challenge) override;
  std::expected<void, QuickUnlockError> remove(std::string_view key_name) override;
  std::expected<core::SecretBytes, QuickUnlockError> protect(std::span<const std::uint8_t> secret) override;
  std::expected<core::SecretBytes, QuickUnlockError> unprotect(std::span<const std::uint8_t> blob) override;

  std::atomic<bool> available{true};
  std::atomic<std::uint8_t> reason{2};
  // A "logon" number mixed into protected blobs: changing it is a restart.
  std::atomic<std::uint8_t> logon{1};
  std::optional<QuickUnlockError> sign_failure;
  std::mutex lock;
  std::vector<std::string> keys;
};

class FakeQrImages final : public QrImageSource {
 public:
  PlatformResult<std::optional<RgbaImage>> clipboard_image() override;
  PlatformResult<RgbaImage> screen_image() override;
  std::mutex lock;
  std::optional<RgbaImage> clipboard;  // none: no image on the clipboard
  std::optional<RgbaImage> screen;     // none: the capture fails
  // Runs after an image was handed out (a test may lock the vault there).
  std::function<void()> after_take;
};

// Wall and activity time set by the test.
class ManualClock final : public Clock {
 public:
  std::int64_t unix_now() override { return unix_.load(); }
  std::chrono::nanoseconds activity_now() override { return std::chrono::nanoseconds(activity_.load()); }
  void set_unix(std::int64_t t) { unix_ = t; }
  void advance(std::chrono::nanoseconds d) {
    activity_ += d.count();
    unix_ += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }

 private:
  std::atomic<std::int64_t> unix_{1'750'000'000};
  std::atomic<std::int64_t> activity_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

// One set of doubles; `adapters()` hands them to a service once, the raw pointers stay usable
// for as long as that service lives.
struct Doubles {
  Doubles();
  Adapters adapters();

  MemoryCredentialStore* store;
  RecordingClipboard* clipboard;
  std::shared_ptr<RecordingEvents> events;
  ScriptedDialogs* dialogs;
  FakeBreachApi* breach;
  std::shared_ptr<FakeHardwareKeys> hardware_keys;
  FakeMainWindow* main_window;
  std::shared_ptr<FakeQuickUnlock> quick_unlock;
  FakeQrImages* qr_images;

 private:
  Adapters owned_;
};

// A private folder removed with its contents when released.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A vault file with a valid header and one primary slot, made without key derivation: it lists
// and shows like any vault, and opens with its vault master key, but no password opens it.
struct MadeVault {
  core::Id id{};
  core::Key vmk;
};
MadeVault vault_file_make(const std::filesystem::path& path);

// Changes the settings in memory only (no file, no bounds check) under the settings lock: the state
// a case starts from.
void settings_edit(AppService& service, const std::function<void(Settings&)>& change);
// The open vault's id, read under the session lock without counting as activity; a vault is open.
core::Id open_vault_id(AppService& service);

}  // namespace quorel::service::testing
