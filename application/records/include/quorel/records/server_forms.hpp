#pragma once
// The forms the sync service requires of the account server's values once a reply has been read:
// dates, ids, link codes, cleaned texts and the refusal code. A value that fails its form refuses
// the whole answer; the callers turn that into their own error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::records {

// A date member of a server reply, captured whole when the reply is read and interpreted later.
struct DateValue {
  enum class Kind : std::uint8_t {
    Other,    // null, a boolean, an array, an object, a fraction, an integer beyond the signed range
    Integer,  // Unix seconds
    Text,
  };
  Kind kind = Kind::Other;
  std::int64_t seconds = 0;
  std::string text;

  static DateValue integer(std::int64_t s) { return {Kind::Integer, s, {}}; }
  static DateValue of_text(std::string_view t) { return {Kind::Text, 0, std::string(t)}; }
  friend bool operator==(const DateValue&, const DateValue&) = default;
};

// Unix seconds of a server date, or none when unreadable. A date without a time of day stands for
// its last second (23:59:59 UTC); a time of day needs a zone ("Z", "z" or an offset).
std::optional<std::int64_t> parse_server_date(const DateValue& value);

// The date of a device or a server backup: a bare ten-character date is the start of its day
// (00:00:00 UTC); every other value is read by parse_server_date.
std::optional<std::int64_t> server_date_value(const DateValue& value);

// A lower-case UUID text: 36 characters, "-" at 8, 13, 18 and 23, the others 0-9 or a-f.
bool uuid_text_valid(std::string_view text) noexcept;

// A link code: four Crockford base-32 symbols (0-9 and upper-case letters but I, L, O, U), "-",
// four more.
bool link_code_valid(std::string_view text) noexcept;

// A vault id as the server writes it: letters are lower-cased first, then it must be exactly 32
// hexadecimal digits.
std::optional<std::string> server_vault_id(std::string_view text);

// Trimmed of Unicode white space; none when absent, empty after trimming, longer than
// max_chars characters, or holding a control character (U+0000-U+001F, U+007F-U+009F).
std::optional<std::string> optional_text_clean(const std::optional<std::string>& text, std::size_t max_chars);

// Seconds a session token is kept: the server's "scade_tra" clamped to 0-3600.
std::int64_t session_lifetime(std::int64_t scade_tra) noexcept;

// A link request's lifetime is accepted only from 1 to 3600 seconds.
bool link_lifetime_valid(std::int64_t scade_tra) noexcept;

// The longest refusal code the error mapping takes; a longer one counts as no code.
inline constexpr std::size_t kMaxRejectedCodeBytes = 64;

}  // namespace quorel::records
