#pragma once
// The nine platform adapters the service receives at start-up, in their slot order. Each is an
// interface safe to call from any thread; the Linux layers and the in-memory test doubles
// implement them, and the service never sees a platform type.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel/core/breach.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/events.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {

// ---- 1. Credential store ----
// SecretKeyPending: written before a change of the vault's keys whose reply alone tells the user
// what it gave (a new Secret Key, a new recovery code), settled once the vault shows whether the
// change went in (the service's pending_key.hpp).
enum class CredentialKind : std::uint8_t { SecretKey, Counter, HardwareKey, QuickUnlock, SyncDevice, SecretKeyPending };

// One entry of the store: a kind and, except for the sync device, a vault id.
struct CredentialEntry {
  CredentialKind kind = CredentialKind::SecretKey;
  std::optional<core::Id> vault_id;
  friend bool operator==(const CredentialEntry&, const CredentialEntry&) = default;
  friend auto operator<=>(const CredentialEntry&, const CredentialEntry&) = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual PlatformResult<void> write(const CredentialEntry& entry, std::span<const std::uint8_t> value) = 0;
  // None when the entry does not exist.
  virtual PlatformResult<std::optional<core::SecretBytes>> read(const CredentialEntry& entry) = 0;
  // Removing an entry that does not exist succeeds.
  virtual PlatformResult<void> remove(const CredentialEntry& entry) = 0;
};

// ---- 2. Clipboard ----
class ClipboardManager {
 public:
  virtual ~ClipboardManager() = default;
  // Puts the text on the clipboard and arms the clearing deadline at now plus the current delay.
  virtual PlatformResult<void> copy_secret(std::string_view text) = 0;
  // Clears the clipboard when it still holds the last secret copied.
  virtual PlatformResult<void> clear_now() = 0;
  // ClearDelay outside 10..=90 seconds.
  virtual PlatformResult<void> set_clear_delay(std::uint64_t seconds) = 0;
};

// ---- 3. Events to the front end (an emit failure is dropped by the implementation) ----
class UiEvents {
 public:
  virtual ~UiEvents() = default;
  virtual void on_locked(records::LockReason reason) = 0;
  // cleared: the clipboard still held the copied secret and was emptied; false: it held something
  // else and was left alone.
  virtual void on_clipboard_cleared(bool cleared) = 0;
  virtual void on_sync_state_changed(const records::SyncStatus& status) = 0;
};

// ---- 4. Native dialogs (none: the user closed the dialog) ----
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual std::optional<std::filesystem::path> save_emergency_kit(std::string_view default_name) = 0;
  virtual std::optional<std::filesystem::path> pick_backup_folder() = 0;
  virtual std::optional<std::filesystem::path> open_backup() = 0;
  virtual std::optional<std::filesystem::path> pick_import_file() = 0;
  virtual std::optional<std::filesystem::path> save_export(std::string_view filter_name, std::string_view extension,
                                                           std::string_view default_name) = 0;
  virtual std::optional<std::filesystem::path> pick_qr_image() = 0;
  virtual std::optional<std::filesystem::path> open_vault() = 0;
};

// ---- 5. Breached-password range service ----
// The range client's interface itself, so the shell hands the libcurl client in unchanged: for
// each 5-character prefix the service's answer text, in order; the cancel hook stops the fetch.
using core::BreachApi;

// ---- 6. Hardware keys ----
struct HardwareKeyAllowed {
  std::vector<std::uint8_t> credential_id;
  std::array<std::uint8_t, 32> salt{};
};

// The provider makes the user record itself (a fresh random id each time): a registration says
// nothing about the vault it is for.
struct HardwareKeyRegisterRequest {
  std::optional<std::uintptr_t> parent_window;
  std::vector<std::vector<std::uint8_t>> exclude;  // credential ids already registered
  std::optional<core::SecretString> pin;
};

struct HardwareKeyRegistration {
  std::vector<std::uint8_t> credential_id;
};

struct HardwareKeyAssertRequest {
  std::optional<std::uintptr_t> parent_window;
  std::vector<HardwareKeyAllowed> allowed;
  std::optional<core::SecretString> pin;
};

struct HardwareKeyAssertion {
  std::vector<std::uint8_t> credential_id;  // the credential that answered
  core::SecretArray<32> output;             // its hmac-secret output for that credential's salt
};

class HardwareKeyProvider {
 public:
  virtual ~HardwareKeyProvider() = default;
  // Nothing when keys can be used, else why not.
  virtual std::optional<records::HardwareKeyUnsupportedReason> availability() = 0;
  virtual std::expected<HardwareKeyRegistration, HardwareKeyError> register_key(const HardwareKeyRegisterRequest&) = 0;
  virtual std::expected<HardwareKeyAssertion, HardwareKeyError> assert_key(const HardwareKeyAssertRequest&) = 0;
  // Ends a prompt that is waiting; nothing when none runs.
  virtual void cancel() = 0;
};

// ---- 7. Main window ----
class MainWindowProbe {
 public:
  virtual ~MainWindowProbe() = default;
  virtual std::optional<std::uintptr_t> call() = 0;
};

// ---- 8. Quick unlock (the system's user verification and per-logon protection) ----
class QuickUnlockProvider {
 public:
  virtual ~QuickUnlockProvider() = default;
  // A method code (0 the system's own verification, 1 a fingerprint), or unavailable with a
  // reason code (0 os, 1 not implemented, 2 not configured, 3 remote session).
  virtual std::expected<std::uint8_t, std::uint8_t> availability() = 0;
  virtual std::expected<void, QuickUnlockError> enroll(std::string_view key_name) = 0;
  // The named key's signature of the challenge, verified against its public key.
  virtual std::expected<core::SecretBytes, QuickUnlockError> sign(std::string_view key_name,
                                                                   std::span<const std::uint8_t> challenge) = 0;
  virtual std::expected<void, QuickUnlockError> remove(std::string_view key_name) = 0;
  virtual std::expected<core::SecretBytes, QuickUnlockError> protect(std::span<const std::uint8_t> secret) = 0;
  virtual std::expected<core::SecretBytes, QuickUnlockError> unprotect(std::span<const std::uint8_t> blob) = 0;
};

// ---- 9. Images for QR scanning ----
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4 bytes, rows top to bottom
};

class QrImageSource {
 public:
  virtual ~QrImageSource() = default;
  // None when the clipboard holds no image.
  virtual PlatformResult<std::optional<RgbaImage>> clipboard_image() = 0;
  virtual PlatformResult<RgbaImage> screen_image() = 0;
};

// ---- Account server requests and the system browser (Linux layers beside the nine) ----
// One request to the account server, as the sync service builds it. The transport makes a fresh
// connection for each request and follows no redirect (a 3xx is the answer).
struct SyncHttpReply;
struct SyncHttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Streams the body in place of `body` (a server-backup file): fills the buffer, answers how much
  // it wrote, 0 at the end, none to abort; `body_size` is then the exact length.
  std::function<std::optional<std::size_t>(std::span<char>)> body_source;
  std::uint64_t body_size = 0;
  // Streams the reply body in place of collecting it; false aborts the transfer.
  std::function<bool(std::string_view)> body_sink;
  // Shown the final reply's status and headers (its body empty) before any byte of the body
  // reaches `body_sink`; false ends the transfer there, the body unread (no answer).
  std::function<bool(const SyncHttpReply&)> head_check;
  // Plain http is refused unless the origin allows it (a loopback test origin only).
  bool https_only = true;
  // 300 s in all instead of 15 s (server-backup transfers); the connection always gets 5 s.
  bool long_timeout = false;
  // A collected reply body stops growing at this size: the rest is read and dropped.
  std::uint64_t max_body = 2u << 20;
};

struct SyncHttpReply {
  long status = 0;
  // Names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (lower case), if any.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return std::string_view(v);
    }
    return std::nullopt;
  }
};

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  // None: no answer came (no connection, TLS refused, time limit, an address not allowed, the
  // transfer broke off).
  virtual std::optional<SyncHttpReply> send(const SyncHttpRequest& request) = 0;
};

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Hands the address to the system browser without waiting for it; false when it could not start.
  virtual bool open(std::string_view url) = 0;
};

// The nine adapters in slot order; the three shared ones are reference-counted.
struct Adapters {
  std::unique_ptr<CredentialStore> credential_store;
  std::unique_ptr<ClipboardManager> clipboard;
  std::shared_ptr<UiEvents> events;
  std::unique_ptr<FileDialogs> dialogs;
  std::unique_ptr<BreachApi> breach;
  std::shared_ptr<HardwareKeyProvider> hardware_keys;
  std::unique_ptr<MainWindowProbe> main_window;
  std::shared_ptr<QuickUnlockProvider> quick_unlock;
  std::unique_ptr<QrImageSource> qr_images;
  // Beside the nine: none means the account server cannot be reached and no browser opens.
  std::shared_ptr<SyncTransport> sync_transport;
  std::shared_ptr<BrowserOpener> browser;
};

}  // namespace quorel::service
