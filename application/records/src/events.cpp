/*
 * Turns events and sync status into JSON text held in a SecretString. Each payload builder hands
 * its record to compact_write, and the value_write overloads give the two event types their
 * single-key objects.
 */
#include "quorel/records/events.hpp"

namespace quorel::records {

void value_write(JsonWriter& w, const LockedEvent& e) {
  w.begin_object();
  entry_write(w, "reason", e.reason);
  w.end_object();
}

void value_write(JsonWriter& w, const ClipboardClearedEvent& e) {
  w.begin_object();
  entry_write(w, "cleared", e.cleared);
  w.end_object();
}

core::SecretString locked_payload(LockReason reason) { return compact_write(LockedEvent{reason}); }

core::SecretString clipboard_cleared_payload(bool cleared) { return compact_write(ClipboardClearedEvent{cleared}); }

core::SecretString sync_state_payload(const SyncStatus& status) { return compact_write(status); }

}  // namespace quorel::records
