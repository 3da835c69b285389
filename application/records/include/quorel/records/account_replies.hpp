#pragma once
// The account server's replies as the sync service reads them. Keys are the server's Italian
// snake_case names; the member names below are those keys. Readers check JSON shape and types only;
// the forms the sync service then requires of the values are checked by the conversions at the end
// (with the helpers of server_forms.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"
#include "quorel/records/record_helpers.hpp"
#include "quorel/records/server_forms.hpp"

namespace quorel::records {

struct ChallengeReply {
  std::string sfida;
};

struct SessionReply {
  core::SecretString gettone;  // the bearer token's text
  std::int64_t scade_tra = 0;
  std::optional<std::string> stato_dispositivo;
};

struct StatoAccount {
  std::optional<std::string> email;
};

struct QuestoDispositivo {
  std::string stato;
  std::optional<std::string> pausa;
};

struct StatoReply {
  StatoAccount account;
  QuestoDispositivo questo_dispositivo;
};

struct DeviceReply {
  std::string id;
  std::optional<std::string> nome;
  std::string sistema;
  std::string stato;
  DateValue collegato_il;
  std::optional<DateValue> ultimo_contatto;
  bool questo = false;
};

struct DeviceList {
  std::vector<DeviceReply> dispositivi;
};

struct BackupReply {
  std::string id;
  std::string cassaforte;
  DateValue creato_il;
  DateValue caricato_il;
  std::uint64_t dimensione = 0;
  std::optional<std::string> versione_app;
  std::optional<BackupDevice> dispositivo;  // its "nome" is BackupDevice::name
  bool settimanale = false;
};

struct BackupList {
  std::vector<BackupReply> backup;
};

struct LinkCreated {
  std::string id;
  std::string codice;
  std::int64_t scade_tra = 0;
};

struct LinkState {
  std::string stato;
  std::optional<std::string> dispositivo;
  std::optional<std::string> account;
};

struct Rejected {
  std::string errore;
};

// Readers of whole reply bodies (also given as the array form of their members). A body holds one
// JSON value with only white space around it; a repeated known key, a missing required member, a
// wrong type, an integer written with a fraction or an exponent or beyond 64 bits, and nesting
// past 127 levels fail the read; unknown keys are skipped whatever they hold.
ReadResult<ChallengeReply> challenge_reply_read(std::string_view body);
ReadResult<SessionReply> session_reply_read(std::string_view body);
ReadResult<StatoReply> stato_reply_read(std::string_view body);
ReadResult<DeviceList> device_list_read(std::string_view body);
ReadResult<DeviceReply> device_reply_read(std::string_view body);
ReadResult<BackupList> backup_list_read(std::string_view body);
ReadResult<BackupReply> backup_reply_read(std::string_view body);
ReadResult<LinkCreated> link_created_read(std::string_view body);
ReadResult<LinkState> link_state_read(std::string_view body);
ReadResult<Rejected> rejected_read(std::string_view body);

// The same records at a reader's position (list elements and nested parts).
ReadResult<void> value_read(JsonReader& r, DateValue& out);
ReadResult<void> value_read(JsonReader& r, StatoAccount& out);
ReadResult<void> value_read(JsonReader& r, QuestoDispositivo& out);
ReadResult<void> value_read(JsonReader& r, DeviceReply& out);
ReadResult<void> value_read(JsonReader& r, BackupReply& out);

// What the sync service takes from a record once read; none when a value fails its form, which
// refuses the whole answer.
// A device: lower-case UUID id, a known system and state, a readable link date; an unreadable last
// contact is only dropped.
std::optional<SyncDevice> device_reply_convert(const DeviceReply& reply);
// A server backup: lower-case UUID id, a vault id of 32 hex digits in either case, readable dates;
// `names` gives the local display name by vault id.
std::optional<CloudEntry> backup_reply_convert(const BackupReply& reply,
                                               const std::map<std::string, std::string>& names);
// A new link request: lower-case UUID id, a valid link code and a lifetime of 1 to 3600 seconds.
bool link_created_valid(const LinkCreated& reply) noexcept;
// A link request's state; approval needs this device's lower-case UUID id. None: refused.
std::optional<LinkPollState> link_state_poll(const LinkState& reply) noexcept;
// The refusal code, or none when it is longer than 64 bytes.
std::optional<std::string_view> rejected_code(const Rejected& reply) noexcept;

}  // namespace quorel::records
