#pragma once
// Command bodies that need no open vault (clipboard copy of typed text, installation statistics,
// password strength) and small helpers other layers call (recovery-code text, the record of a
// newly registered hardware key, lookups in a decoded CBOR map).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel/core/health/strength.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/key_slots.hpp"

namespace quorel::service {

inline constexpr std::size_t kCopyTextMaxChars = 4096;

AppResult<records::CopyResult> clipboard_copy_run(AppService& service, std::string_view text);
records::InstallationInfo installation_info_run(AppService& service);
AppResult<records::StrengthEstimate> strength_estimate_run(AppService& service, std::string_view password);

struct CborEntry;

// A decoded CBOR value, as a reader that builds values would give it.
struct CborValue {
  enum class Kind : std::uint8_t { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };
  Kind kind = Kind::Null;
  bool negative = false;        // Integer: the value is -1 - magnitude
  std::uint64_t magnitude = 0;  // Integer; Tag: the tag number
  double number = 0;            // Float
  bool boolean = false;         // Bool
  std::vector<std::uint8_t> bytes;
  std::string text;
  std::vector<CborValue> items;                           // Array; Tag: the one tagged value
  std::vector<CborEntry> entries;  // Map, in the order of the encoding
};

struct CborEntry {
  CborValue key;
  CborValue value;
};

enum class LookupState : std::uint8_t { None, Found, Invalid };

template <class T>
struct CborLookup {
  LookupState state = LookupState::None;
  T value{};
};

}  // namespace quorel::service
