/*
 * Turns the application's reply records into JSON objects, with one value_write overload per
 * record type. Each overload opens an object on the caller's JsonWriter, hands the record's fields
 * to entry_write in a fixed order, and closes the object again, so the begin and end calls have to
 * stay paired. The C++ names are snake_case and the JSON keys are camelCase string literals, for
 * example slot_id becomes slotId, so renaming a field does not change the output but editing a
 * literal does. The overloads keep no state of their own and return nothing.
 */
#include "quorel/records/app_replies.hpp"

namespace quorel::records {

void value_write(JsonWriter& w, const HardwareKeyInfo& r) {
  w.begin_object();
  entry_write(w, "slotId", r.slot_id);
  entry_write(w, "name", r.name);
  entry_write(w, "registeredAt", r.registered_at);
  w.end_object();
}

// No field is tested before it is written: reason, keys and recoveryCode are passed to entry_write
// even when supported or active is false. How an empty value appears in the output is therefore
// settled by entry_write, not here.
void value_write(JsonWriter& w, const HardwareKeyStatus& r) {
  w.begin_object();
  entry_write(w, "supported", r.supported);
  entry_write(w, "reason", r.reason);
  entry_write(w, "active", r.active);
  entry_write(w, "keys", r.keys);
  entry_write(w, "maxKeys", r.max_keys);
  entry_write(w, "recoveryCode", r.recovery_code);
  w.end_object();
}

void value_write(JsonWriter& w, const HardwareKeyEnableResult& r) {
  w.begin_object();
  entry_write(w, "status", r.status);
  entry_write(w, "recoveryCode", r.recovery_code);
  w.end_object();
}

// A single value is still wrapped in an object, so the receiver reads it by key and further keys
// can be added later without changing the shape of the reply.
void value_write(JsonWriter& w, const RecoveryCodeResult& r) {
  w.begin_object();
  entry_write(w, "recoveryCode", r.recovery_code);
  w.end_object();
}

void value_write(JsonWriter& w, const RecoveryUnlockResult& r) {
  w.begin_object();
  entry_write(w, "vault", r.vault);
  entry_write(w, "hardwareKeyActive", r.hardware_key_active);
  w.end_object();
}

// The recovery code and the secret key both go into the writer's output here, so the finished text
// has to be handled with the same care as the two values.
void value_write(JsonWriter& w, const RecoveryFinishResult& r) {
  w.begin_object();
  entry_write(w, "itemCount", r.item_count);
  entry_write(w, "recoveryCode", r.recovery_code);
  entry_write(w, "secretKey", r.secret_key);
  w.end_object();
}

void value_write(JsonWriter& w, const QuickUnlockStatus& r) {
  w.begin_object();
  entry_write(w, "available", r.available);
  entry_write(w, "enabled", r.enabled);
  entry_write(w, "method", r.method);
  entry_write(w, "reason", r.reason);
  entry_write(w, "expiresAt", r.expires_at);
  w.end_object();
}

void value_write(JsonWriter& w, const SyncStatus& r) {
  w.begin_object();
  entry_write(w, "state", r.state);
  entry_write(w, "accountEmail", r.account_email);
  entry_write(w, "deviceId", r.device_id);
  entry_write(w, "lastContactAt", r.last_contact_at);
  w.end_object();
}

void value_write(JsonWriter& w, const LinkTicket& r) {
  w.begin_object();
  entry_write(w, "code", r.code);
  entry_write(w, "expiresAt", r.expires_at);
  entry_write(w, "url", r.url);
  w.end_object();
}

void value_write(JsonWriter& w, const LinkPollResult& r) {
  w.begin_object();
  entry_write(w, "state", r.state);
  entry_write(w, "accountEmail", r.account_email);
  w.end_object();
}

void value_write(JsonWriter& w, const SyncDevice& r) {
  w.begin_object();
  entry_write(w, "id", r.id);
  entry_write(w, "name", r.name);
  entry_write(w, "platform", r.platform);
  entry_write(w, "state", r.state);
  entry_write(w, "linkedAt", r.linked_at);
  entry_write(w, "lastSeenOn", r.last_seen_on);
  entry_write(w, "isThis", r.is_this);
  w.end_object();
}

// The status and the devices each go under one key and are not flattened into this object.
void value_write(JsonWriter& w, const SyncOverview& r) {
  w.begin_object();
  entry_write(w, "status", r.status);
  entry_write(w, "devices", r.devices);
  entry_write(w, "pausedBySupport", r.paused_by_support);
  w.end_object();
}

void value_write(JsonWriter& w, const CloudBackupStatus& r) {
  w.begin_object();
  entry_write(w, "enabled", r.enabled);
  entry_write(w, "lastUploadAt", r.last_upload_at);
  entry_write(w, "lastAttemptAt", r.last_attempt_at);
  entry_write(w, "lastError", r.last_error);
  entry_write(w, "available", r.available);
  w.end_object();
}

// Times and the size are passed on as the record holds them. Nothing is formatted or converted
// here, so sizeBytes relies on size_bytes already being in bytes.
void value_write(JsonWriter& w, const CloudEntry& r) {
  w.begin_object();
  entry_write(w, "id", r.id);
  entry_write(w, "vaultId", r.vault_id);
  entry_write(w, "localVaultName", r.local_vault_name);
  entry_write(w, "createdAt", r.created_at);
  entry_write(w, "uploadedAt", r.uploaded_at);
  entry_write(w, "sizeBytes", r.size_bytes);
  entry_write(w, "appVersion", r.app_version);
  entry_write(w, "deviceName", r.device_name);
  entry_write(w, "weekly", r.weekly);
  w.end_object();
}

// The unchanged flag does not decide whether entry is written; both keys are passed on in either
// case.
void value_write(JsonWriter& w, const CloudBackupRunResult& r) {
  w.begin_object();
  entry_write(w, "entry", r.entry);
  entry_write(w, "unchanged", r.unchanged);
  w.end_object();
}

void value_write(JsonWriter& w, const UpdateCheckResult& r) {
  w.begin_object();
  entry_write(w, "currentVersion", r.current_version);
  entry_write(w, "available", r.available);
  entry_write(w, "version", r.version);
  entry_write(w, "notes", r.notes);
  entry_write(w, "critical", r.critical);
  w.end_object();
}

void value_write(JsonWriter& w, const UpdateInstallResult& r) {
  w.begin_object();
  entry_write(w, "state", r.state);
  w.end_object();
}

// The id is passed on even when enabled is false, so a reader should look at enabled rather than
// infer it from the id.
void value_write(JsonWriter& w, const InstallationInfo& r) {
  w.begin_object();
  entry_write(w, "enabled", r.enabled);
  entry_write(w, "id", r.id);
  entry_write(w, "pendingDelete", r.pending_delete);
  w.end_object();
}

void value_write(JsonWriter& w, const KitSaveResult& r) {
  w.begin_object();
  entry_write(w, "path", r.path);
  w.end_object();
}

}  // namespace quorel::records
