/*
 * Turns the JSON text exchanged with the page into typed calls and back, and keeps the list of
 * event listeners. Incoming objects go through one walker that hands each key to a lambda, which
 * has to consume the value; known keys may appear once and unknown ones are skipped. Outgoing
 * replies carry the id of their call, while event deliveries carry a handler number instead. The
 * registry ties the two directions together: listening stores a handler under a new listener
 * number, and a delivery looks up the handlers by event name.
 */
#include "quorel/shell/bridge_protocol.hpp"

#include <optional>
#include <utility>

#include "quorel/core/json/reader.hpp"
#include "quorel/core/json/writer.hpp"

namespace quorel::shell {
namespace {

using core::SecretString;
using core::json::JsonKind;
using core::json::JsonReader;

// "`key` what": built by appending (GCC 12 misreads the concatenation as overlapping copies).
std::string field_error(std::string_view key, std::string_view what) {
  std::string out = "`";
  out.append(key);
  out.append("` ");
  out.append(what);
  return out;
}

std::expected<std::uint64_t, std::string> id_read(JsonReader& reader, std::string_view key) {
  auto number = reader.number_read();
  if (!number) return std::unexpected(number.error().text);
  // The bound is the largest integer up to which a JavaScript number stays exact: 2^53 and 2^53+1
  // would read as the same id, and a reply could reach the wrong call.
  if (number->sort != core::json::NumberSort::NonNegative || number->overflow || number->magnitude > kMaxCallId)
    return std::unexpected(field_error(key, "is not a whole number from 0 to 2^53-1"));
  return number->magnitude;
}

// Walks one object, handing each key to `member`, which reads (or skips) its value.
template <class Member>
std::expected<void, std::string> object_walk(JsonReader& reader, Member member) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error().text);
  if (*kind != JsonKind::Object) return std::unexpected("expected a JSON object");
  if (auto begun = reader.object_begin(); !begun) return std::unexpected(begun.error().text);
  for (;;) {
    std::string key;
    auto next = reader.object_next(key);
    if (!next) return std::unexpected(next.error().text);
    if (!*next) break;
    // The member must have read or skipped the value by the time it returns, because the reader
    // goes straight on to the next key.
    if (auto read = member(key); !read) return read;
  }
  // This can still fail after each member has been handled, so callers must look at the result
  // before using what their lambda collected.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().text);
  return {};
}

// Called before the value is read, so a repeated key is refused instead of the later value quietly
// replacing the first.
std::expected<void, std::string> once(bool& seen, std::string_view key) {
  if (seen) return std::unexpected("duplicate field " + field_error(key, ""));
  seen = true;
  return {};
}

std::expected<std::string, std::string> text_read(JsonReader& reader, std::string_view key) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error().text);
  if (*kind != JsonKind::String) return std::unexpected(field_error(key, "is not a string"));
  std::string out;
  if (auto read = reader.string_read(out); !read) return std::unexpected(read.error().text);
  return out;
}

// Looking at the kind first gives "7" in quotes the message that names the field, not the reader's
// own error.
std::expected<std::uint64_t, std::string> id_member(JsonReader& reader, std::string_view key) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error().text);
  if (*kind != JsonKind::Number) return std::unexpected(field_error(key, "is not a number"));
  return id_read(reader, key);
}

}  // namespace

// The fields may come in any order, so the required ones are checked only after the walk. The
// arguments are not interpreted here: their JSON text is copied for the command to parse.
std::expected<BridgeCall, std::string> bridge_call_parse(std::string_view detail) {
  BridgeCall call;
  bool seen_id = false, seen_cmd = false, seen_args = false;
  JsonReader reader(detail);
  auto walked = object_walk(reader, [&](const std::string& key) -> std::expected<void, std::string> {
    if (key == "id") {
      if (auto first = once(seen_id, key); !first) return first;
      auto id = id_member(reader, key);
      if (!id) return std::unexpected(id.error());
      call.id = *id;
    } else if (key == "cmd") {
      if (auto first = once(seen_cmd, key); !first) return first;
      auto cmd = text_read(reader, key);
      if (!cmd) return std::unexpected(cmd.error());
      call.cmd = std::move(*cmd);
    } else if (key == "args") {
      if (auto first = once(seen_args, key); !first) return first;
      auto kind = reader.peek_kind();
      if (!kind) return std::unexpected(kind.error().text);
      if (*kind != JsonKind::Object) return std::unexpected("`args` is not an object");
      // The text between the two offsets is the whole object, braces included:
      // {"id":1,"cmd":"x","args":{"a":1}} leaves {"a":1} in call.args. Skipping still makes the
      // reader go through the value, so malformed arguments fail here.
      const std::size_t start = reader.offset();
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error().text);
      call.args.assign(detail.substr(start, reader.offset() - start));
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return std::unexpected(skipped.error().text);
    }
    return {};
  });
  if (!walked) return std::unexpected("not a call: " + walked.error());
  if (!seen_id) return std::unexpected("not a call: missing field `id`");
  if (!seen_cmd) return std::unexpected("not a call: missing field `cmd`");
  // A call without arguments looks the same as one with an empty object, so commands need no case
  // for missing text.
  if (!seen_args) call.args.assign(std::string_view("{}"));
  return call;
}

// The value is inserted as it stands and must already be one complete JSON value: id 7 with null
// gives {"id":7,"ok":true,"value":null}. An empty text would make the reply invalid.
SecretString bridge_reply_ok(std::uint64_t id, std::string_view value_json) {
  SecretString out;
  // Without spaces the fixed text takes 26 characters, so 40 leaves 14 for the digits of the id
  // before the buffer has to grow.
  out.reserve(value_json.size() + 40);
  core::json::JsonWriter w(out);
  w.begin_object();
  w.key("id");
  w.u64_value(id);
  w.key("ok");
  w.bool_value(true);
  w.key("value");
  w.raw(value_json);
  w.end_object();
  return out;
}

// Unlike a value, the error text is written as a JSON string, so plain text with quotes is fine.
// The result is copied out to an ordinary string.
std::string bridge_reply_refused(std::uint64_t id, std::string_view text) {
  SecretString out;
  core::json::JsonWriter w(out);
  w.begin_object();
  w.key("id");
  w.u64_value(id);
  w.key("ok");
  w.bool_value(false);
  w.key("error");
  w.string_value(text);
  w.end_object();
  return std::string(out.view());
}

// The event name is written as a JSON string, but the payload goes in raw and must be valid JSON
// already.
SecretString bridge_delivery(std::uint64_t handler, std::string_view event, std::string_view payload_json) {
  SecretString out;
  core::json::JsonWriter w(out);
  w.begin_object();
  w.key("handler");
  w.u64_value(handler);
  w.key("event");
  w.string_value(event);
  w.key("payload");
  w.raw(payload_json);
  w.end_object();
  return out;
}

// Only ASCII letters, digits and - / : _ pass: "vault:locked" is accepted, "vault.locked" and the
// empty name are not.
bool event_name_valid(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

struct EventAndId {
  std::string event;
  std::uint64_t id = 0;
};

// {"event": name, <id_key>: integer}: both required, each once; other keys are passed over.
std::expected<EventAndId, std::string> event_and_id_parse(std::string_view args, std::string_view id_key) {
  EventAndId out;
  bool seen_event = false, seen_id = false;
  JsonReader reader(args);
  auto walked = object_walk(reader, [&](const std::string& key) -> std::expected<void, std::string> {
    if (key == "event") {
      if (auto first = once(seen_event, key); !first) return first;
      auto event = text_read(reader, key);
      if (!event) return std::unexpected(event.error());
      out.event = std::move(*event);
    } else if (key == id_key) {
      if (auto first = once(seen_id, key); !first) return first;
      auto id = id_member(reader, key);
      if (!id) return std::unexpected(id.error());
      out.id = *id;
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return std::unexpected(skipped.error().text);
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!seen_event) return std::unexpected("missing field `event`");
  if (!seen_id) return std::unexpected("missing field `" + std::string(id_key) + "`");
  // Checked once for both listening and unlistening, so a name refused by one is refused by the
  // other.
  if (!event_name_valid(out.event)) return std::unexpected("invalid event name");
  return out;
}

}  // namespace

std::expected<ListenArgs, std::string> listen_args_parse(std::string_view args) {
  auto parsed = event_and_id_parse(args, "handler");
  if (!parsed) return std::unexpected(parsed.error());
  ListenArgs out;
  out.event = std::move(parsed->event);
  out.handler = parsed->id;
  return out;
}

// The number under "eventId" is the listener number that ListenerRegistry::remove looks up, not
// the handler number given when listening.
std::expected<UnlistenArgs, std::string> unlisten_args_parse(std::string_view args) {
  auto parsed = event_and_id_parse(args, "eventId");
  if (!parsed) return std::unexpected(parsed.error());
  UnlistenArgs out;
  out.event = std::move(parsed->event);
  out.listener = parsed->id;
  return out;
}

// Each call makes a new entry, even for the same event and handler, so registering twice means two
// deliveries per event and two removals.
std::uint64_t ListenerRegistry::add(std::string event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  listeners_.emplace(id, Listener{std::move(event), handler});
  return id;
}

bool ListenerRegistry::remove(std::string_view event, std::uint64_t listener) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(listener);
  // The event must match as well as the number, so a mismatched pair removes nothing and returns
  // false.
  if (it == listeners_.end() || it->second.event != event) return false;
  listeners_.erase(it);
  return true;
}

// Returns a copy, so the caller can deliver without holding the mutex; a listener removed
// meanwhile may still get that event.
std::vector<std::uint64_t> ListenerRegistry::handlers_for(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& [id, listener] : listeners_)
    if (listener.event == event) out.push_back(listener.handler);
  return out;
}

// The counter is left alone, so a number handed out before clearing cannot remove a listener added
// afterwards.
void ListenerRegistry::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

}  // namespace quorel::shell
