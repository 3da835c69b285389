#pragma once
// Guarded steps on the open vault for the features that prepare outside the session lock
// (master-password change, hardware keys, quick unlock, export). Each step takes the session lock,
// checks that the vault the caller started with is still the open one (and, for a write, that it
// is writable), runs one storage operation, raises the change counter kept on this computer after
// a write, and releases the lock. Also the writers of the backup state files and of the account
// server's request bodies.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/json/value.hpp"
#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"
#include "quorel/import/export.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/state_files.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/rekey.hpp"

namespace quorel::service {

struct HardwareKeyEnabled {
  records::HardwareKeyStatus status;
  core::SecretArray<32> recovery_secret;
};

// ---- Export ----
// The writers' own output: the bytes in one wiping buffer, the entries written and skipped.
using ExportOutput = import::ExportOutput;
// A writer of one export format over the decrypted entries (by id) and the export time.
using ExportWriter =
    std::function<std::expected<ExportOutput, ImportError>(std::span<const storage::StoredItem>, std::int64_t)>;
struct ExportWriters {
  ExportWriter simple_csv;     // chrome_csv
  ExportWriter bitwarden_csv;  // bitwarden_csv
  ExportWriter quorel_json;    // quorel_json
};

// ---- Template body ----

}  // namespace quorel::service
