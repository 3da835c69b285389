#pragma once
// The arguments of one call as its command reads them, key by key in declared order. A refusal is
// the call's rejection text: "invalid args `{key}` for command `{command}`: {reason}".
//
//   auto id = args.required<std::string>("vaultId");
//   auto name = args.optional<std::string>("name");            // absent or null: none
//   auto password = args.required<core::SecretString>("masterPassword");
//   auto options = args.required<records::UnlockOptions>("options", records::unlock_options_read);

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorel/commands/transport.hpp"
#include "quorel/records/args.hpp"
#include "quorel/records/json.hpp"

// In an argument reader returning std::expected<Args, std::string>: each step either stores its
// value or hands back the call's rejection text.
#define QUOREL_ARG_TAKE(target, expr)                                          \
  do {                                                                         \
    auto quorel_arg_ = (expr);                                                 \
    if (!quorel_arg_) return std::unexpected(std::move(quorel_arg_.error())); \
    (target) = std::move(*quorel_arg_);                                        \
  } while (false)

namespace quorel::commands {

class CallArgs {
 public:
  // Parses the payload once; a payload that is not a JSON object simply has no keys.
  CallArgs(std::string_view command, const CallPayload& payload);

  std::string_view command() const noexcept { return command_; }

  // A required key read by `reader` (const JsonValue& -> records::ReadResult<T>).
  template <class T, class F>
  std::expected<T, std::string> required(std::string_view key, F&& reader) const {
    if (auto fault = payload_fault(key)) return std::unexpected(std::move(*fault));
    return records::arg_read<T>(value_, command_, key, std::forward<F>(reader));
  }
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    return required<T>(key, &value_of<T>);
  }

  // An optional key: absent or null gives none.
  template <class T, class F>
  std::expected<std::optional<T>, std::string> optional(std::string_view key, F&& reader) const {
    if (auto fault = payload_fault(key)) return std::unexpected(std::move(*fault));
    return records::arg_read_optional<T>(value_, command_, key, std::forward<F>(reader));
  }
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    return optional<T>(key, &value_of<T>);
  }

  // The plain value reader of the records for T (texts, secret texts, flags, integers, enumerations).
  template <class T>
  static records::ReadResult<T> value_of(const records::JsonValue& v) {
    T out{};
    QUOREL_READ_TRY(records::value_read(v, out));
    return out;
  }

 private:
  // The rejection for any key when the payload itself cannot hold keys.
  std::optional<std::string> payload_fault(std::string_view key) const;

  std::string_view command_;
  records::JsonValue value_;
  CallPayload::Form form_ = CallPayload::Form::Json;
  std::string parse_failure_;  // positions only, never the payload's content
};

}  // namespace quorel::commands
