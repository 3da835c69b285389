/*
 * Gives tests adapters that keep their state in plain members: a test sets switches, hooks and
 * canned answers, the service calls the overrides, and the test reads back counters and
 * recordings. Doubles builds the set and keeps raw or shared pointers to it, then adapters() moves
 * ownership out, so the test can still steer objects that the service now owns. Most state is
 * atomic or guarded by a mutex in the double. The remaining functions make a temporary folder,
 * write a vault file through the real storage layer, and reach into a running service under its
 * own locks.
 */
#include "quorel/service/testing/doubles.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "quorel/core/kdf.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::service::testing {

namespace {
PlatformError keychain_down() { return PlatformError::keychain("servizio non raggiungibile"); }
}  // namespace

PlatformResult<void> MemoryCredentialStore::write(const CredentialEntry& entry, std::span<const std::uint8_t> value) {
  ++writes;
  // The hook runs before lock_ is taken, so it can call back into this store, and before the
  // failure test, so it can switch fail_writes on for this very write.
  if (before_write) before_write();
  // Without fail_write_kind every write fails; with it, other kinds still go through. A refused
  // write leaves the earlier value in place.
  if (fail_writes && (!fail_write_kind || *fail_write_kind == entry.kind)) return std::unexpected(keychain_down());
  std::lock_guard lock(lock_);
  entries_[entry].assign(value.begin(), value.end());
  return {};
}

PlatformResult<std::optional<core::SecretBytes>> MemoryCredentialStore::read(const CredentialEntry& entry) {
  ++reads;
  if (fail_reads) return std::unexpected(keychain_down());
  std::lock_guard lock(lock_);
  auto it = entries_.find(entry);
  // A missing entry is a success holding an empty optional; the error side is used only for
  // fail_reads.
  if (it == entries_.end()) return std::optional<core::SecretBytes>{};
  return std::optional<core::SecretBytes>(core::SecretBytes(it->second.begin(), it->second.end()));
}

PlatformResult<void> MemoryCredentialStore::remove(const CredentialEntry& entry) {
  if (fail_removes) return std::unexpected(keychain_down());
  std::lock_guard lock(lock_);
  // Erasing an absent entry does nothing, so removing twice succeeds both times.
  entries_.erase(entry);
  return {};
}

// Ignores fail_reads and leaves the reads counter alone, so a test can inspect the store without
// disturbing what it measures.
std::optional<std::vector<std::uint8_t>> MemoryCredentialStore::raw(const CredentialEntry& entry) const {
  std::lock_guard lock(lock_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::raw_set(const CredentialEntry& entry, std::vector<std::uint8_t> value) {
  std::lock_guard lock(lock_);
  entries_[entry] = std::move(value);
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

PlatformResult<void> RecordingClipboard::copy_secret(std::string_view text) {
  // A busy clipboard refuses before anything is recorded: copies and the last text stay as they
  // were.
  if (busy) return std::unexpected(PlatformError::of(PlatformErrorKind::ClipboardBusy));
  std::lock_guard lock(lock_);
  last_.assign(text);
  ++copies;
  return {};
}

PlatformResult<void> RecordingClipboard::clear_now() {
  // Only counts; last_copy() still returns the copied text afterwards.
  ++clears;
  return {};
}

PlatformResult<void> RecordingClipboard::set_clear_delay(std::uint64_t seconds) {
  // Both ends are accepted: 10 and 90 pass, 9 and 91 fail and leave delay at its previous value.
  if (seconds < 10 || seconds > 90) return std::unexpected(PlatformError::of(PlatformErrorKind::ClearDelay));
  delay = seconds;
  return {};
}

std::string RecordingClipboard::last_copy() const {
  std::lock_guard lock(lock_);
  return last_;
}

void RecordingEvents::on_locked(records::LockReason reason) {
  std::lock_guard lock(lock_);
  locked_.push_back(reason);
}
// Counts the notification whether it reports success or failure.
void RecordingEvents::on_clipboard_cleared(bool) { ++clipboard_cleared; }
void RecordingEvents::on_sync_state_changed(const records::SyncStatus&) { ++sync_changes; }
std::vector<records::LockReason> RecordingEvents::locked() const {
  std::lock_guard lock(lock_);
  return locked_;
}
void RecordingEvents::clear() {
  std::lock_guard lock(lock_);
  locked_.clear();
}

void ScriptedDialogs::answer(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(lock_);
  // There is a single slot, so a second answer given before a dialog opens replaces the first.
  answer_ = std::move(path);
}
std::optional<std::filesystem::path> ScriptedDialogs::next() {
  std::lock_guard lock(lock_);
  ++shown;
  auto out = std::move(answer_);
  // A moved-from optional still counts as holding a value, so without this reset the next dialog
  // would return a leftover path instead of being closed by the user.
  answer_.reset();
  return out;
}

std::expected<std::vector<std::string>, BreachError> FakeBreachApi::fetch_ranges(
    std::span<const std::string> prefixes, const core::BreachCancel& cancelled) {
  // Held for the whole fetch, hooks included, so before_each must not take this lock itself.
  std::lock_guard guard(lock);
  if (failure) return std::unexpected(*failure);
  std::vector<std::string> out;
  for (const auto& p : prefixes) {
    if (before_each) before_each();
    // Checked after the hook and before recording, so a hook that triggers cancellation at the
    // third prefix leaves two in asked, and the answers gathered so far are dropped.
    if (cancelled && cancelled()) return std::unexpected(BreachError::Cancelled);
    asked.push_back(p);
    auto it = ranges.find(p);
    out.push_back(it == ranges.end() ? std::string() : it->second);
  }
  return out;
}

std::expected<std::uint8_t, std::uint8_t> FakeQuickUnlock::availability() {
  if (!available) return std::unexpected(reason.load());
  return 0;
}
std::expected<void, QuickUnlockError> FakeQuickUnlock::enroll(std::string_view key_name) {
  std::lock_guard guard(lock);
  // Duplicates are kept; remove() erases every copy of the name.
  keys.emplace_back(key_name);
  return {};
}
std::expected<core::SecretBytes, QuickUnlockError> FakeQuickUnlock::sign(std::string_view key_name,
                                                                         std::span<const std::uint8_t> challenge) {
  std::lock_guard guard(lock);
  // The scripted failure wins over the missing-key error, even for a name never enrolled.
  if (sign_failure) return std::unexpected(*sign_failure);
  if (std::find(keys.begin(), keys.end(), key_name) == keys.end())
    return std::unexpected(QuickUnlockError{QuickUnlockErrorKind::KeyMissing, 0, {}, {}, 0});
  // A deterministic 256-byte "signature" of the key name and challenge.
  core::SecretBytes sig(256, 0);
  // Both inputs repeat to fill 256 bytes and are mixed with the index. Name "A" (0x41) and
  // challenge {0x01} give 0x40, 0x41, 0x42 and so on. An empty input counts as 0, which also
  // avoids a modulo by zero.
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const auto a = key_name.empty() ? 0 : static_cast<std::uint8_t>(key_name[i % key_name.size()]);
    const auto b = challenge.empty() ? 0 : challenge[i % challenge.size()];
    sig[i] = static_cast<std::uint8_t>(a ^ b ^ static_cast<std::uint8_t>(i));
  }
  return sig;
}
std::expected<void, QuickUnlockError> FakeQuickUnlock::remove(std::string_view key_name) {
  std::lock_guard guard(lock);
  std::erase(keys, std::string(key_name));
  return {};
}
std::expected<core::SecretBytes, QuickUnlockError> FakeQuickUnlock::protect(std::span<const std::uint8_t> secret) {
  core::SecretBytes out(secret.begin(), secret.end());
  // The logon number goes last: {0xAA, 0xBB} under logon 1 becomes {0xAA, 0xBB, 0x01}, which
  // unprotect() refuses once logon is 2.
  out.push_back(logon.load());
  return out;
}
std::expected<core::SecretBytes, QuickUnlockError> FakeQuickUnlock::unprotect(std::span<const std::uint8_t> blob) {
  // The empty test must come first, because back() on an empty span is undefined.
  if (blob.empty() || blob.back() != logon.load())
    return std::unexpected(QuickUnlockError{QuickUnlockErrorKind::Failed, 0, {}, {}, 0});
  return core::SecretBytes(blob.begin(), blob.end() - 1);
}

PlatformResult<std::optional<RgbaImage>> FakeQrImages::clipboard_image() {
  std::optional<RgbaImage> out;
  {
    std::lock_guard guard(lock);
    out = clipboard;
  }
  // Called after the lock is released, so the hook may replace the images. It runs here even when
  // there was no image, while screen_image() returns its error first.
  if (after_take) after_take();
  return out;
}
PlatformResult<RgbaImage> FakeQrImages::screen_image() {
  std::optional<RgbaImage> out;
  {
    std::lock_guard guard(lock);
    out = screen;
  }
  if (!out) return std::unexpected(PlatformError::of(PlatformErrorKind::Os, "cattura dello schermo"));
  if (after_take) after_take();
  return std::move(*out);
}

Doubles::Doubles() {
  auto s = std::make_unique<MemoryCredentialStore>();
  auto c = std::make_unique<RecordingClipboard>();
  auto d = std::make_unique<ScriptedDialogs>();
  auto b = std::make_unique<FakeBreachApi>();
  auto w = std::make_unique<FakeMainWindow>();
  auto q = std::make_unique<FakeQrImages>();
  // The raw pointers must be taken before the moves below, which leave the unique_ptrs null.
  store = s.get();
  clipboard = c.get();
  dialogs = d.get();
  breach = b.get();
  main_window = w.get();
  qr_images = q.get();
  events = std::make_shared<RecordingEvents>();
  hardware_keys = std::make_shared<FakeHardwareKeys>();
  quick_unlock = std::make_shared<FakeQuickUnlock>();
  owned_ = Adapters{std::move(s), std::move(c), events, std::move(d), std::move(b),
                    hardware_keys, std::move(w), quick_unlock, std::move(q)};
}

Adapters Doubles::adapters() {
  // Moving owned_ out nulls its credential store, which therefore marks the set as already handed
  // out.
  if (!owned_.credential_store) throw std::logic_error("adapters already handed out");
  return std::move(owned_);
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorel-service-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
  // then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec rather than by a filesystem
  // exception, which would end the program if it left a destructor.
  std::filesystem::remove_all(path_, ec);
}

MadeVault vault_file_make(const std::filesystem::path& path) {
  using namespace quorel::storage;
  // Throws on every call, so the code after each check can dereference the result.
  auto fail = [](const char* what) { throw std::runtime_error(what); };
  auto vault_id = core::id_new();
  auto vmk = core::key_new();
  // A random wrapping key takes the place of one derived from a password. It is not returned, so
  // the caller's only way in is the vmk.
  auto kek = core::key_new();
  auto kdf = core::kdf_params_default();
  if (!vault_id || !vmk || !kek || !kdf) fail("keys");
  core::SlotParams params;
  params.kdf = *kdf;
  auto slot = core::slot_wrap(core::SlotKind::Primary, params, *kek, *vmk, *vault_id, core::kSlotVersion);
  if (!slot) fail("slot");
  auto c = open_create(path);
  if (!c) fail("open_create");
  if (!migrate(*c, 0, FORMAT_VERSION, MIGRATIONS)) fail("migrate");
  // The vault id, key slot and integrity record are committed together, after migrate() has
  // created the tables they go into.
  auto tx = Transaction::begin_immediate(*c);
  if (!tx) fail("begin");
  if (!meta_put(*c, kMetaVaultId, ByteView(vault_id->data(), vault_id->size()))) fail("meta");
  if (!insert_key_slot(*c, *slot)) fail("slot insert");
  if (!write_integrity(*c, *vmk, *vault_id, 0)) fail("integrity");
  if (!tx->commit()) fail("commit");
  return {*vault_id, std::move(*vmk)};
}

void settings_edit(AppService& service, const std::function<void(Settings&)>& change) {
  std::lock_guard lock(service.settings_lock);
  // Runs with settings_lock held, so other threads taking that lock see all of the edits or none.
  change(service.settings.settings);
}

core::Id open_vault_id(AppService& service) {
  std::lock_guard lock(service.session_lock);
  // The returned id is built before the lock is released.
  return service.session->db.vault_id();
}

}  // namespace quorel::service::testing
