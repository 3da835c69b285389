/*
 * Parses a call's JSON payload once, at construction, and keeps a failure as text so that it can
 * be reported later against the key being read.
 */
#include "quorel/commands/call_args.hpp"

namespace quorel::commands {

CallArgs::CallArgs(std::string_view command, const CallPayload& payload) : command_(command), form_(payload.form) {
  // No text at all is a call without arguments.
  if (form_ != CallPayload::Form::Json || payload.data.empty()) return;
  auto parsed = records::json_parse(payload.data.view());
  if (parsed) {
    value_ = std::move(*parsed);
  } else {
    parse_failure_ = std::move(parsed.error().text);
  }
}

std::optional<std::string> CallArgs::payload_fault(std::string_view key) const {
  if (form_ == CallPayload::Form::Bytes) {
    std::string text = "command ";
    text.append(command_).append(" expected a value for key ").append(key);
    text.append(" but the IPC call used a bytes payload");
    return text;
  }
  // Returning nullopt only says that the payload itself is no obstacle; it does not say that the
  // key exists.
  if (!parse_failure_.empty()) return records::arg_rejection_text(command_, key, parse_failure_);
  return std::nullopt;
}

}  // namespace quorel::commands
