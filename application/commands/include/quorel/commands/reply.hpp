#pragma once
// The reply envelope every command answers with: {"ok":…,"data":…,"error":…}, compact, keys in
// this order, all three always present. "data" is written by the record writers of the reply
// records; "error" is {"code":…,"message":…} or null.
//
// The envelope consumes its reply: result records that hold secrets (a revealed value, a Secret
// Key, a recovery code) keep them in wiping storage, so they are overwritten when the reply is
// released right after writing.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorel/core/secret.hpp"
#include "quorel/records/error_codes.hpp"
#include "quorel/records/json.hpp"

namespace quorel::commands {

// The result of a command that answers no value: "data" is null.
struct Unit {};

// The two errors the command layer makes itself.
inline constexpr std::string_view kNotInitialized = "app non inizializzata";
inline constexpr std::string_view kInterrupted = "operazione interrotta";

template <class D>
struct CommandReply {
  bool ok = false;
  std::optional<D> data;
  std::optional<records::ErrorReply> error;

  static CommandReply success(D value) { return {true, std::optional<D>(std::move(value)), std::nullopt}; }
  static CommandReply failure(records::ErrorReply e) { return {false, std::nullopt, std::move(e)}; }
  static CommandReply internal(std::string_view message) {
    return failure(records::ErrorReply{records::ErrorKind::Internal, std::string(message)});
  }
};

namespace detail {

// A data writer either cannot fail or answers std::expected<void, std::string>.
template <class D>
std::expected<void, std::string> data_write(records::JsonWriter& w, const D& data) {
  using records::value_write;
  if constexpr (std::is_same_v<D, Unit>) {
    w.null_value();
    return {};
  } else if constexpr (std::is_void_v<decltype(value_write(w, data))>) {
    value_write(w, data);
    return {};
  } else {
    return value_write(w, data);
  }
}

// The fixed envelope parts, shared by every result type.
void envelope_begin(records::JsonWriter& w, bool ok);
void envelope_end(records::JsonWriter& w, const std::optional<records::ErrorReply>& error);

}  // namespace detail

// Writes the envelope in one pass into one buffer and releases the reply, whatever happens.
// The failure is the writer's message; the caller rejects the call with "JSON error: " and it.
template <class D>
std::expected<core::SecretString, std::string> reply_write(CommandReply<D> reply) {
  const CommandReply<D> consumed = std::move(reply);
  core::SecretString out;
  try {
    out.reserve(128);
    records::JsonWriter w(out);
    detail::envelope_begin(w, consumed.ok);
    if (consumed.data) {
      if (auto written = detail::data_write(w, *consumed.data); !written) return std::unexpected(std::move(written.error()));
    } else {
      w.null_value();
    }
    detail::envelope_end(w, consumed.error);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

// The envelope of a call whose job ended without a result; written without allocating a reply.
std::string_view interrupted_envelope() noexcept;

}  // namespace quorel::commands
