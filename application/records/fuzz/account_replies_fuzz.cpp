// The account server's replies over arbitrary bytes: no crash, no hang; what reads converts
// without fault, and a converted record writes as JSON that reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "quorel/records/account_replies.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/server_forms.hpp"

using namespace quorel::records;

namespace {

// Aborting is how a broken property reaches the fuzzer, since a plain return counts as a pass. The
// check is that the written text parses again; the values are not compared.
template <class T>
void writes_back(const T& record) {
  auto text = compact_write(record);
  if (!json_parse(text.view())) std::abort();
}

void device(const DeviceReply& d) {
  // A refused conversion is an accepted outcome for arbitrary bytes, so only a record that did
  // convert is held to the id form.
  if (auto converted = device_reply_convert(d)) {
    if (!uuid_text_valid(converted->id)) std::abort();
    writes_back(*converted);
  }
}

void backup(const BackupReply& b) {
  // Static, so the map is built once and not for every input. Its one key has the 32-digit form of
  // a vault id, which lets a matching input reach the display name.
  static const std::map<std::string, std::string> names = {{"00112233445566778899aabbccddeeff", "Casa"}};
  if (auto converted = backup_reply_convert(b, names)) {
    if (converted->vault_id.size() != 32) std::abort();
    writes_back(*converted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  (void)challenge_reply_read(body);
  if (auto s = session_reply_read(body)) {
    const auto lifetime = session_lifetime(s->scade_tra);
    // Both ends are allowed: 0 and 3600 pass, while -1 and 3601 abort, whatever number the reply
    // held.
    if (lifetime < 0 || lifetime > 3600) std::abort();
  }
  if (auto s = stato_reply_read(body)) (void)optional_text_clean(s->account.email, 320);
  if (auto d = device_reply_read(body)) device(*d);
  if (auto list = device_list_read(body)) {
    for (const auto& d : list->dispositivi) device(d);
  }
  if (auto b = backup_reply_read(body)) backup(*b);
  if (auto list = backup_list_read(body)) {
    for (const auto& b : list->backup) backup(b);
  }
  if (auto l = link_created_read(body)) (void)link_created_valid(*l);
  if (auto l = link_state_read(body)) (void)link_state_poll(*l);
  if (auto r = rejected_read(body)) {
    if (auto code = rejected_code(*r); code && code->size() > kMaxRejectedCodeBytes) std::abort();
  }

  // The value forms straight on the bytes.
  const DateValue text = DateValue::of_text(body);
  const auto end_of_day = parse_server_date(text);
  const auto start = server_date_value(text);
  // The two conversions may give different moments for the same text, but they must agree on
  // whether it is readable at all.
  if (start.has_value() != end_of_day.has_value()) std::abort();
  (void)optional_text_clean(std::string(body), 60);
  (void)server_vault_id(body);
  (void)link_code_valid(body);
  return 0;
}
