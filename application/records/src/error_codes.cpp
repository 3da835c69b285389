/*
 * Writes an error reply as a JSON object with code before message, and reads an error kind through
 * the shared enum reader.
 */
#include "quorel/records/error_codes.hpp"

#include "quorel/records/file_read.hpp"

namespace quorel::records {

void value_write(JsonWriter& w, const ErrorReply& reply) {
  w.begin_object();
  entry_write(w, "code", reply.code);
  entry_write(w, "message", reply.message);
  w.end_object();
}

ReadResult<ErrorKind> error_kind_read(JsonReader& r) { return enum_text_read<ErrorKind>(r); }

}  // namespace quorel::records
