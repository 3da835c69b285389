/*
 * Turns account-server reply bodies into typed records, then into the values the sync code works
 * with. In the first stage a whole body goes through file_document_read with a constant member
 * table, while nested records and dates are read by the value_read overloads at the reader's
 * position. In the second stage the convert, valid, poll and code functions check ids, dates,
 * states and lengths, and answer none or false when a reply does not fit. A successful read
 * therefore proves only the shape, and the second stage has to run before the values are used. The
 * tables are the only shared data, and they are constant.
 */
#include "quorel/records/account_replies.hpp"

#include <limits>

#include "quorel/records/file_read.hpp"
#include "quorel/records/json.hpp"

namespace quorel::records {

namespace {

// The account server's records are read by the strict rules of file text (repeated known key
// fails, positions in failures). Nothing of a failed read reaches the caller.

constexpr std::array kChallengeMembers = {
    file_member<&ChallengeReply::sfida>("sfida", MemberSort::Required),
};

constexpr std::array kSessionMembers = {
    file_member<&SessionReply::gettone>("gettone", MemberSort::Required),
    file_member<&SessionReply::scade_tra>("scade_tra", MemberSort::Required),
    file_member<&SessionReply::stato_dispositivo>("stato_dispositivo", MemberSort::OptionalDefaulted),
};

constexpr std::array kStatoAccountMembers = {
    file_member<&StatoAccount::email>("email", MemberSort::OptionalDefaulted),
};

constexpr std::array kQuestoDispositivoMembers = {
    file_member<&QuestoDispositivo::stato>("stato", MemberSort::Required),
    file_member<&QuestoDispositivo::pausa>("pausa", MemberSort::OptionalDefaulted),
};

// The array form of the status reply carries the account first and this device fourth; the
// other three places hold members this program does not read.
constexpr std::array kStatoMembers = {
    file_member<&StatoReply::account>("account", MemberSort::Required),
    unread_place<StatoReply>(),
    unread_place<StatoReply>(),
    file_member<&StatoReply::questo_dispositivo>("questo_dispositivo", MemberSort::Required),
    unread_place<StatoReply>(),
};

// The order is a contract: device_reply_key_match answers with the place in this table, from 0 for
// "id" to 6 for "questo", so a member inserted in the middle shifts all later positions.
constexpr std::array kDeviceMembers = {
    file_member<&DeviceReply::id>("id", MemberSort::Required),
    file_member<&DeviceReply::nome>("nome", MemberSort::OptionalDefaulted),
    file_member<&DeviceReply::sistema>("sistema", MemberSort::Required),
    file_member<&DeviceReply::stato>("stato", MemberSort::Required),
    file_member<&DeviceReply::collegato_il>("collegato_il", MemberSort::Required),
    file_member<&DeviceReply::ultimo_contatto>("ultimo_contatto", MemberSort::OptionalDefaulted),
    file_member<&DeviceReply::questo>("questo", MemberSort::Defaulted),
};

// Required, so a reply without the list fails instead of passing for an empty list.
constexpr std::array kDeviceListMembers = {
    file_member<&DeviceList::dispositivi>("dispositivi", MemberSort::Required),
};

// The order also fixes the answers of backup_reply_key_match: "dispositivo" is 6 and "settimanale"
// 7.
constexpr std::array kBackupMembers = {
    file_member<&BackupReply::id>("id", MemberSort::Required),
    file_member<&BackupReply::cassaforte>("cassaforte", MemberSort::Required),
    file_member<&BackupReply::creato_il>("creato_il", MemberSort::Required),
    file_member<&BackupReply::caricato_il>("caricato_il", MemberSort::Required),
    file_member<&BackupReply::dimensione>("dimensione", MemberSort::Required),
    file_member<&BackupReply::versione_app>("versione_app", MemberSort::OptionalDefaulted),
    file_member<&BackupReply::dispositivo>("dispositivo", MemberSort::OptionalDefaulted),
    file_member<&BackupReply::settimanale>("settimanale", MemberSort::Defaulted),
};

constexpr std::array kBackupListMembers = {
    file_member<&BackupList::backup>("backup", MemberSort::Required),
};

constexpr std::array kLinkCreatedMembers = {
    file_member<&LinkCreated::id>("id", MemberSort::Required),
    file_member<&LinkCreated::codice>("codice", MemberSort::Required),
    file_member<&LinkCreated::scade_tra>("scade_tra", MemberSort::Required),
};

// "dispositivo" may be missing because only an approved request needs it; link_state_poll makes
// that check.
constexpr std::array kLinkStateMembers = {
    file_member<&LinkState::stato>("stato", MemberSort::Required),
    file_member<&LinkState::dispositivo>("dispositivo", MemberSort::OptionalDefaulted),
    file_member<&LinkState::account>("account", MemberSort::OptionalDefaulted),
};

constexpr std::array kRejectedMembers = {
    file_member<&Rejected::errore>("errore", MemberSort::Required),
};

}  // namespace

namespace {

// Passes over a value that is no date, whole and within the nesting limit. A number too large for
// a double (1e400) is passed over like any other: it makes this date unreadable, not the reply.
ReadResult<void> unreadable_date_skip(JsonReader& r) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case JsonKind::Array: {
      // Enters the array and calls itself for each element, so in [[1e400], 2] the inner number
      // also reaches the Number case below. An error at any depth ends the whole walk.
      QUOREL_READ_TRY(r.array_begin());
      for (;;) {
        auto more = r.array_next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        QUOREL_READ_TRY(unreadable_date_skip(r));
      }
    }
    case JsonKind::Object: {
      QUOREL_READ_TRY(r.object_begin());
      // Filled because object_next hands over each key; the names are not looked at, and one
      // buffer serves all members.
      std::string key;
      for (;;) {
        auto more = r.object_next(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        QUOREL_READ_TRY(unreadable_date_skip(r));
      }
    }
    case JsonKind::Number: {
      // Tries the number on a copy, so that a failed number_read leaves r at the number's start,
      // where skip_value must begin. On success r takes over the copy's position.
      JsonReader probe = r;
      if (probe.number_read()) {
        r = probe;
        return {};
      }
      return r.skip_value();  // scans the number's text without converting it
    }
    default:
      return r.skip_value();
  }
}

}  // namespace

// Accepts a date member of any JSON kind, so an odd date does not refuse the reply at this stage;
// malformed JSON still fails. 1700000000 becomes Integer, a string becomes Text unchecked, and
// null or 1.5 becomes Other. Whether a text is a real date is decided later by server_date_value.
ReadResult<void> value_read(JsonReader& r, DateValue& out) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Clears what an earlier read left in out; the branches below rely on Kind::Other being the
  // starting state.
  out = DateValue{};
  switch (*kind) {
    case JsonKind::String:
      out.kind = DateValue::Kind::Text;
      return r.string_read(out.text);
    case JsonKind::Number: {
      JsonReader probe = r;
      auto n = probe.number_read();
      // A number beyond a double's range is unreadable, like 1.5: the date counts as none.
      if (!n) return unreadable_date_skip(r);
      // Moves past the number before its range is checked, since the value is consumed even when
      // it turns out not to be a usable time.
      r = probe;
      // Only an integer in the signed 64-bit range is a time; anything else is unreadable later.
      auto s = number_signed(*n, "i64");
      // 9223372036854775808 is one above the signed maximum: s holds an error, out stays Other and
      // the read still succeeds.
      if (s) out = DateValue::integer(*s);
      return {};
    }
    default:
      // Read whole, within the nesting limit, and kept only as unreadable.
      return unreadable_date_skip(r);
  }
}

std::optional<std::size_t> device_reply_key_match(std::string_view key) noexcept {
  return member_position(key, kDeviceMembers);
}

std::optional<std::size_t> backup_reply_key_match(std::string_view key) noexcept {
  return member_position(key, kBackupMembers);
}

ReadResult<void> value_read(JsonReader& r, StatoAccount& out) {
  return file_record_read(r, out, kStatoAccountMembers, "StatoAccount");
}
ReadResult<void> value_read(JsonReader& r, QuestoDispositivo& out) {
  return file_record_read(r, out, kQuestoDispositivoMembers, "QuestoDispositivo");
}
// Uses the same table as device_reply_read, so a device inside a larger reply and a device sent
// alone follow the same rules.
ReadResult<void> value_read(JsonReader& r, DeviceReply& out) {
  return file_record_read(r, out, kDeviceMembers, "DeviceReply");
}
ReadResult<void> value_read(JsonReader& r, BackupReply& out) {
  return file_record_read(r, out, kBackupMembers, "BackupReply");
}

// From here on the functions take a whole body, while the value_read overloads above work at a
// reader's position inside one.
ReadResult<ChallengeReply> challenge_reply_read(std::string_view body) {
  return file_document_read(body, kChallengeMembers, "ChallengeReply");
}
ReadResult<SessionReply> session_reply_read(std::string_view body) {
  return file_document_read(body, kSessionMembers, "SessionReply");
}
ReadResult<StatoReply> stato_reply_read(std::string_view body) {
  return file_document_read(body, kStatoMembers, "StatoReply");
}
ReadResult<DeviceList> device_list_read(std::string_view body) {
  return file_document_read(body, kDeviceListMembers, "DeviceList");
}
ReadResult<DeviceReply> device_reply_read(std::string_view body) {
  return file_document_read(body, kDeviceMembers, "DeviceReply");
}
ReadResult<BackupList> backup_list_read(std::string_view body) {
  return file_document_read(body, kBackupListMembers, "BackupList");
}
ReadResult<BackupReply> backup_reply_read(std::string_view body) {
  return file_document_read(body, kBackupMembers, "BackupReply");
}
ReadResult<LinkCreated> link_created_read(std::string_view body) {
  return file_document_read(body, kLinkCreatedMembers, "LinkCreated");
}
ReadResult<LinkState> link_state_read(std::string_view body) {
  return file_document_read(body, kLinkStateMembers, "LinkState");
}
ReadResult<Rejected> rejected_read(std::string_view body) { return file_document_read(body, kRejectedMembers, "Rejected"); }

// The id, platform, state and link date are essential, and a failure in one of them gives no
// device. The name and last contact are not: when unusable they are left empty and the device is
// kept.
std::optional<SyncDevice> device_reply_convert(const DeviceReply& reply) {
  if (!uuid_text_valid(reply.id)) return std::nullopt;
  SyncDevice device;
  device.id = reply.id;
  // A name of more than 60 characters is dropped, not shortened: 61 characters give no name.
  device.name = optional_text_clean(reply.nome, 60);
  // The comparison is exact, case included, so "Windows" or an unknown system refuses the device.
  if (reply.sistema == "windows") {
    device.platform = DevicePlatform::Windows;
  } else if (reply.sistema == "macos") {
    device.platform = DevicePlatform::Macos;
  } else if (reply.sistema == "ios") {
    device.platform = DevicePlatform::Ios;
  } else if (reply.sistema == "android") {
    device.platform = DevicePlatform::Android;
  } else {
    return std::nullopt;
  }
  if (reply.stato == "attivo") {
    device.state = DeviceState::Active;
  } else if (reply.stato == "in_pausa") {
    device.state = DeviceState::Paused;
  } else {
    return std::nullopt;
  }
  // A bare date such as "2024-03-01" counts from 00:00:00 UTC of that day.
  const auto linked = server_date_value(reply.collegato_il);
  if (!linked) return std::nullopt;
  device.linked_at = *linked;
  // A missing contact date and an unreadable one both end as none.
  if (reply.ultimo_contatto) device.last_seen_on = server_date_value(*reply.ultimo_contatto);
  device.is_this = reply.questo;
  return device;
}

// Names are looked up by the normalised vault id, so the keys of the map must be 32 lower-case
// hexadecimal digits to match.
std::optional<CloudEntry> backup_reply_convert(const BackupReply& reply,
                                               const std::map<std::string, std::string>& names) {
  if (!uuid_text_valid(reply.id)) return std::nullopt;
  auto vault_id = server_vault_id(reply.cassaforte);
  const auto created = server_date_value(reply.creato_il);
  const auto uploaded = server_date_value(reply.caricato_il);
  // All three are tested before the first dereference below; one missing value refuses the entry.
  if (!vault_id || !created || !uploaded) return std::nullopt;
  CloudEntry entry;
  entry.id = reply.id;
  // Must come before the move on the next line, which leaves *vault_id without a dependable value.
  // A vault not in the map keeps its entry, just without a local name.
  if (auto name = names.find(*vault_id); name != names.end()) entry.local_vault_name = name->second;
  entry.vault_id = std::move(*vault_id);
  entry.created_at = *created;
  entry.uploaded_at = *uploaded;
  entry.size_bytes = reply.dimensione;
  entry.app_version = optional_text_clean(reply.versione_app, 64);
  // No device name results either from a missing device part or from a name that is absent or
  // fails the cleaning.
  if (reply.dispositivo) entry.device_name = optional_text_clean(reply.dispositivo->name, 60);
  entry.weekly = reply.settimanale;
  return entry;
}

// The lifetime is refused when out of range, not clamped as session_lifetime does: 0 and 3601 both
// fail.
bool link_created_valid(const LinkCreated& reply) noexcept {
  return uuid_text_valid(reply.id) && link_code_valid(reply.codice) && link_lifetime_valid(reply.scade_tra);
}

std::optional<LinkPollState> link_state_poll(const LinkState& reply) noexcept {
  if (reply.stato == "in_attesa") return LinkPollState::Pending;
  if (reply.stato == "rifiutata") return LinkPollState::Denied;
  if (reply.stato == "scaduta") return LinkPollState::Expired;
  // An approval without a valid device id falls through to none, like an unknown state, so none
  // must not be taken for Pending.
  if (reply.stato == "approvata" && reply.dispositivo && uuid_text_valid(*reply.dispositivo))
    return LinkPollState::Approved;
  return std::nullopt;
}

// The view points into reply.errore, so the reply must outlive it and stay unchanged. The limit
// counts bytes: 64 pass, 65 give none, and an empty code passes as an empty view.
std::optional<std::string_view> rejected_code(const Rejected& reply) noexcept {
  if (reply.errore.size() > kMaxRejectedCodeBytes) return std::nullopt;
  return std::string_view(reply.errore);
}

}  // namespace quorel::records
