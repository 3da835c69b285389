/*
 * Writes the JSON envelope around a command's reply, plus a fixed failure envelope for interrupted
 * calls.
 */
#include "quorel/commands/reply.hpp"

namespace quorel::commands {

namespace detail {

// Leaves the data key without a value: the caller must write exactly one before envelope_end.
void envelope_begin(records::JsonWriter& w, bool ok) {
  w.begin_object();
  records::entry_write(w, "ok", ok);
  w.key("data");
}

void envelope_end(records::JsonWriter& w, const std::optional<records::ErrorReply>& error) {
  records::reply_error_write(w, error);
  w.end_object();
}

}  // namespace detail

std::string_view interrupted_envelope() noexcept {
  return R"({"ok":false,"data":null,"error":{"code":"internal","message":"operazione interrotta"}})";
}

}  // namespace quorel::commands
