/*
 * Stores, reads and removes small secrets in the desktop's Secret Service through libsecret. An
 * entry is first turned into names; the operation then goes as a step to converse, which runs it
 * in a Conversation on a proxy and session kept between calls, and may run it a second time on a
 * new one if the kept one fails. Blocking service calls run under a Deadline tied to the
 * conversation's cancellable, so one timeout ends the whole conversation. Locked items and
 * collections are unlocked before use, or the operation is refused.
 */
#include "quorel/platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "glib_util.hpp"

namespace quorel::platform {

namespace {

using std::chrono::milliseconds;

const SecretSchema* credential_schema() {
  // Static, so the returned pointer stays valid after the call; the null name ends the attribute
  // list. With SECRET_SCHEMA_NONE libsecret matches the schema name too, so renaming the schema
  // would hide entries already stored.
  static const SecretSchema schema = {kCredentialSchemaName,
                                      SECRET_SCHEMA_NONE,
                                      {{kAttributeTarget, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {kAttributeKind, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {kAttributeVault, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

// These strings become part of the target that entries are searched by: changing one makes the
// entries stored under it unfindable.
const char* kind_prefix(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::SecretKey: return "sk";
    case CredentialKind::Counter: return "counter";
    case CredentialKind::HardwareKey: return "hw";
    case CredentialKind::QuickUnlock: return "qu";
    case CredentialKind::SyncDevice: return "sync-device";
    case CredentialKind::SecretKeyPending: return "sk-pending";
  }
  // Reached only by a value outside the enumerators above.
  return "sync-device";
}

// Owns the list and one reference to each item in it. Copying is deleted because two owners would
// release the same references twice.
struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The table borrows its keys and values, having no free functions: each string passed to add must
// outlive the table and stay unmodified, so a temporary must not be passed.
struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes() = default;
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
  void add(const char* name, const std::string& value) {
    g_hash_table_insert(table, const_cast<char*>(name), const_cast<char*>(value.c_str()));
  }
};

// The names that make up one entry's attributes.
struct EntryNames {
  std::string target;
  std::string kind;
  std::string vault;  // empty for the sync device
};

// Checking the target first also guards the vault_id dereference below: a kind other than
// SyncDevice without a vault id has no target, and the function has returned by then.
PlatformResult<EntryNames> entry_names(const CredentialEntry& entry) {
  auto target = credential_target_name(entry);
  if (!target) return std::unexpected(PlatformError::keychain("voce senza cassaforte"));
  EntryNames names;
  names.target = std::move(*target);
  names.kind = kind_prefix(entry.kind);
  if (entry.kind != CredentialKind::SyncDevice) names.vault = core::id_to_hex(*entry.vault_id);
  return names;
}

}  // namespace

// The proxy and session the store's calls share, once one has been opened.
struct SecretServiceSession {
  // Guards the pointer below, not the service calls: a conversation takes its own reference under
  // the lock and talks to the bus after releasing it, so a slow call or a prompt does not block
  // other threads here.
  std::mutex lock;
  GObj<SecretService> service;
};

namespace {

// One conversation with the Secret Service over the session bus, on the kept proxy and session or
// a new one, with one cancellable that every step's deadline may fire.
class Conversation {
 public:
  Conversation(const SecretServiceOptions& options, SecretServiceSession& kept, bool fresh)
      : options_(options), kept_(kept), fresh_(fresh), cancel_(g_cancellable_new()) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation() = default;

  // Must succeed before the other methods use the service. Unless fresh was asked for, it takes a
  // reference to the kept proxy without testing it, so a dead session shows up only when a step
  // fails.
  PlatformResult<void> open() {
    if (!fresh_) {
      std::lock_guard hold(kept_.lock);
      if (kept_.service) {
        service_.reset(static_cast<SecretService*>(g_object_ref(kept_.service.get())));
        reused_ = true;
        return {};
      }
    }
    ErrorSlot error;
    {
      Deadline deadline(cancel_.get(), options_.call_timeout);
      // Opens a separate proxy instead of libsecret's shared default one. SECRET_SERVICE_NONE
      // leaves the session unopened, hence the second call below.
      service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancel_.get(),
                                              error.out()));
    }
    if (!service_) return std::unexpected(failure(error.get(), "bus di sessione non raggiungibile"));
    {
      Deadline deadline(cancel_.get(), options_.call_timeout);
      if (!secret_service_ensure_session_sync(service_.get(), cancel_.get(), error.out()))
        return std::unexpected(failure(error.get()));
    }
    // Kept only once the session exists, so a half-opened proxy is never reused. If two threads
    // open at the same time, the later one replaces the earlier, whose own reference keeps its
    // proxy alive.
    std::lock_guard hold(kept_.lock);
    kept_.service.reset(static_cast<SecretService*>(g_object_ref(service_.get())));
    return {};
  }

  // Whether the proxy and session came from an earlier call.
  bool reused() const { return reused_; }
  // Whether a deadline fired or the user left the collection locked: trying again would only wait
  // or ask again.
  bool final() const { return refused_ || g_cancellable_is_cancelled(cancel_.get()); }
  // The kept session is not used again once a call has failed on it.
  void forget() {
    std::lock_guard hold(kept_.lock);
    // Another thread may have put a newer session here in the meantime; comparing the pointers
    // leaves that one in place.
    if (kept_.service.get() == service_.get()) kept_.service.reset();
  }

  SecretService* service() const { return service_.get(); }
  GCancellable* cancellable() const { return cancel_.get(); }
  milliseconds call_timeout() const { return options_.call_timeout; }

  // Every item of the entry, locked ones included.
  PlatformResult<void> find(const EntryNames& names, ItemList& found) {
    Attributes attributes;
    // The target alone is enough to search by, since it already contains the kind and the vault
    // id.
    attributes.add(kAttributeTarget, names.target);
    ErrorSlot error;
    Deadline deadline(cancel_.get(), options_.call_timeout);
    found.items = secret_service_search_sync(service_.get(), credential_schema(), attributes.table, SECRET_SEARCH_ALL,
                                             cancel_.get(), error.out());
    if (error) return std::unexpected(failure(error.get()));
    return {};
  }

  // Unlocks the objects through the service (which may prompt the user) when allowed.
  PlatformResult<void> unlock(GList* objects) {
    if (!options_.unlock) {
      refused_ = true;
      return std::unexpected(PlatformError::keychain("portachiavi bloccato"));
    }
    ErrorSlot error;
    GList* unlocked = nullptr;
    gint count = 0;
    {
      // Has a timeout of its own because the service may be waiting for the user to answer a
      // prompt.
      Deadline deadline(cancel_.get(), options_.unlock_timeout);
      count = secret_service_unlock_sync(service_.get(), objects, cancel_.get(), &unlocked, error.out());
    }
    g_list_free_full(unlocked, g_object_unref);
    if (error) return std::unexpected(failure(error.get()));
    // A dismissed prompt need not set an error, so the count decides: with two objects asked for
    // and one unlocked, the call is refused.
    if (count < static_cast<gint>(g_list_length(objects))) {
      refused_ = true;
      return std::unexpected(PlatformError::keychain("portachiavi bloccato"));
    }
    return {};
  }

  // Keychain with a short account of what went wrong; a fired deadline wins over the error.
  PlatformError failure(const GError* error, const char* otherwise = nullptr) const {
    // Cancellation comes first because a fired deadline otherwise surfaces as a plain "cancelled"
    // error, which would not tell the user that the service did not answer.
    if (g_cancellable_is_cancelled(cancel_.get())) return PlatformError::keychain("il servizio non risponde");
    if (otherwise != nullptr) return PlatformError::keychain(otherwise);
    if (error == nullptr) return PlatformError::keychain("errore sconosciuto");
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      return PlatformError::keychain("nessun Secret Service in ascolto");
    // Stripping the D-Bus error name prefix edits the message in place, so it is done on a copy;
    // the caller still owns the original.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    PlatformError out = PlatformError::keychain(copy->message != nullptr ? copy->message : "errore sconosciuto");
    g_error_free(copy);
    return out;
  }

 private:
  const SecretServiceOptions& options_;
  SecretServiceSession& kept_;
  bool fresh_ = false;
  bool reused_ = false;
  bool refused_ = false;
  GObj<GCancellable> cancel_;
  GObj<SecretService> service_;
};

// Runs `step` in a conversation on the kept session; where that session fails it, once more on a
// new one. Each step is whole in itself (a store replaces, a removal finds what is left).
template <class Step>
auto converse(const SecretServiceOptions& options, SecretServiceSession& kept, Step step) {
  using Result = decltype(step(std::declval<Conversation&>()));
  // Both attempts go through here, so the step can run twice: it must not keep state from its
  // first run or move from what it captured.
  const auto run = [&](Conversation& talk) -> Result {
    if (auto opened = talk.open(); !opened) return std::unexpected(std::move(opened.error()));
    return step(talk);
  };
  Conversation talk(options, kept, false);
  auto done = run(talk);
  // A failure on a session opened just now is returned as it is; a second attempt makes sense only
  // where the kept session may have gone stale, for example after the service restarted.
  if (done || !talk.reused()) return done;
  // Forgetting comes before the check for a final failure, so even when there is no second attempt
  // the next call does not pick up this session.
  talk.forget();
  if (talk.final()) return done;
  // Has a new cancellable and full deadlines of its own, so the two attempts together can take
  // about twice as long as one.
  Conversation again(options, kept, true);
  return run(again);
}

// Unlocks the locked items of the list, if any.
PlatformResult<void> unlock_locked(Conversation& talk, const ItemList& found) {
  // Borrows the item pointers from found without taking references, so only the list nodes are
  // freed below. Prepending reverses the order, which does not matter to the unlock.
  GList* locked = nullptr;
  for (GList* at = found.items; at != nullptr; at = at->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(at->data))) locked = g_list_prepend(locked, at->data);
  }
  if (locked == nullptr) return {};
  auto done = talk.unlock(locked);
  g_list_free(locked);
  return done;
}

}  // namespace

// The sync device has one fixed name; the other kinds need a vault id and give nullopt without it.
// A SecretKey entry becomes "sk/" followed by the id in hex, and its target name below
// "Quorel/sk/" and the same hex.
std::optional<std::string> credential_entry_name(const CredentialEntry& entry) {
  if (entry.kind == CredentialKind::SyncDevice) return std::string("sync-device");
  if (!entry.vault_id) return std::nullopt;
  std::string name = kind_prefix(entry.kind);
  name.push_back('/');
  core::id_to_hex(*entry.vault_id, name);
  return name;
}

std::optional<std::string> credential_target_name(const CredentialEntry& entry) {
  auto name = credential_entry_name(entry);
  if (!name) return std::nullopt;
  return "Quorel/" + *name;
}

// The session sits behind a pointer, so the const operations can still open, replace or forget it.
SecretServiceStore::SecretServiceStore(SecretServiceOptions options)
    : options_(std::move(options)), kept_(std::make_shared<SecretServiceSession>()) {}

PlatformResult<void> SecretServiceStore::write(const CredentialEntry& entry, std::span<const std::uint8_t> value) const {
  // Checked before the service is contacted, so an oversized value cannot replace a stored one.
  if (value.size() > kCredentialValueMax) return std::unexpected(PlatformError::keychain("valore troppo grande"));
  auto names = entry_names(entry);
  if (!names) return std::unexpected(std::move(names.error()));
  return converse(options_, *kept_, [&](Conversation& talk) -> PlatformResult<void> {
    // A locked default collection is unlocked first (or the write is refused): never a silent loss.
    ErrorSlot error;
    GObj<SecretCollection> collection;
    {
      Deadline deadline(talk.cancellable(), talk.call_timeout());
      collection.reset(secret_collection_for_alias_sync(talk.service(), SECRET_COLLECTION_DEFAULT,
                                                        SECRET_COLLECTION_NONE, talk.cancellable(), error.out()));
    }
    if (error) return std::unexpected(talk.failure(error.get()));
    if (!collection) return std::unexpected(PlatformError::keychain("nessun portachiavi predefinito"));
    if (secret_collection_get_locked(collection.get())) {
      // A one-element list on the stack: the collection stays owned by its GObj, and nothing here
      // needs freeing.
      GList one{collection.get(), nullptr, nullptr};
      if (auto unlocked = talk.unlock(&one); !unlocked) return unlocked;
    }

    Attributes attributes;
    attributes.add(kAttributeTarget, names->target);
    attributes.add(kAttributeKind, names->kind);
    if (!names->vault.empty()) attributes.add(kAttributeVault, names->vault);
    // libsecret copies the bytes into its own wiped memory; an empty value is still a value.
    static const char kNothing[1] = {0};
    // The data pointer of an empty span may be null; kNothing supplies a real address while the
    // length passed stays 0.
    const char* bytes = value.empty() ? kNothing : reinterpret_cast<const char*>(value.data());
    SecretValue* secret = secret_value_new(bytes, static_cast<gssize>(value.size()), kSecretContentType);
    gboolean stored = FALSE;
    {
      Deadline deadline(talk.cancellable(), talk.call_timeout());
      // An item with the same attributes is replaced, so running this again after a failure does
      // not add a duplicate. The target also serves as the item's visible label.
      stored = secret_service_store_sync(talk.service(), credential_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                         names->target.c_str(), secret, talk.cancellable(), error.out());
    }
    secret_value_unref(secret);
    if (!stored) return std::unexpected(talk.failure(error.get()));
    return {};
  });
}

PlatformResult<std::optional<core::SecretBytes>> SecretServiceStore::read(const CredentialEntry& entry) const {
  auto names = entry_names(entry);
  if (!names) return std::unexpected(std::move(names.error()));
  return converse(options_, *kept_, [&](Conversation& talk) -> PlatformResult<std::optional<core::SecretBytes>> {
    ItemList found;
    if (auto searched = talk.find(*names, found); !searched) return std::unexpected(std::move(searched.error()));
    // No item is a success with an empty optional, not an error, so it does not cause a second
    // attempt in converse.
    if (found.items == nullptr) return std::optional<core::SecretBytes>{};

    // Prefer an item that is already open; a locked one is unlocked, never taken as missing.
    SecretItem* item = static_cast<SecretItem*>(found.items->data);
    // With a locked item first and an open one second, the second is taken and the user sees no
    // prompt; if all are locked, the first stays chosen and is unlocked below.
    for (GList* at = found.items; at != nullptr; at = at->next) {
      if (!secret_item_get_locked(static_cast<SecretItem*>(at->data))) {
        item = static_cast<SecretItem*>(at->data);
        break;
      }
    }
    if (secret_item_get_locked(item)) {
      GList one{item, nullptr, nullptr};
      if (auto unlocked = talk.unlock(&one); !unlocked) return std::unexpected(std::move(unlocked.error()));
    }
    ErrorSlot error;
    gboolean loaded = FALSE;
    {
      Deadline deadline(talk.cancellable(), talk.call_timeout());
      loaded = secret_item_load_secret_sync(item, talk.cancellable(), error.out());
    }
    if (!loaded) return std::unexpected(talk.failure(error.get()));
    SecretValue* secret = secret_item_get_secret(item);
    // The load succeeded but the item holds no secret: reported as corrupt, so that the caller
    // does not mistake it for a missing entry.
    if (secret == nullptr) return std::unexpected(PlatformError::of(PlatformErrorKind::CorruptEntry));
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    // Engaged from the start: a stored value of length 0 comes back as present but empty, distinct
    // from the empty optional of a missing entry.
    std::optional<core::SecretBytes> out(std::in_place);
    if (length > 0) out->assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(secret);
    return out;
  });
}

PlatformResult<void> SecretServiceStore::remove(const CredentialEntry& entry) const {
  auto names = entry_names(entry);
  if (!names) return std::unexpected(std::move(names.error()));
  return converse(options_, *kept_, [&](Conversation& talk) -> PlatformResult<void> {
    ItemList found;
    if (auto searched = talk.find(*names, found); !searched) return searched;
    // All locked items are unlocked before the first deletion, so a refused prompt leaves every
    // item in place.
    if (auto unlocked = unlock_locked(talk, found); !unlocked) return unlocked;
    // Deletes every match, so no duplicate can turn up in a later read; with no match the loop
    // does nothing and the removal succeeds. A failure stops it with earlier items already gone,
    // and a second attempt searches again and finds the rest.
    for (GList* at = found.items; at != nullptr; at = at->next) {
      ErrorSlot error;
      gboolean deleted = FALSE;
      {
        Deadline deadline(talk.cancellable(), talk.call_timeout());
        deleted = secret_item_delete_sync(static_cast<SecretItem*>(at->data), talk.cancellable(), error.out());
      }
      if (!deleted) return std::unexpected(talk.failure(error.get()));
    }
    return {};
  });
}

}  // namespace quorel::platform
