#pragma once
// Reading the open vault's items: the lookup every item operation uses, the detail the front end
// sees (secrets only as presence flags), one field value on request, the one-time code, and the
// small queries on the item index. Nothing here writes to the vault; every read decrypts again.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/totp.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// Which value of an item to reveal or copy; `index` for the custom field and history entry.
struct RevealField {
  enum class Kind : std::uint8_t {
    Password,
    Username,
    Totp,
    Notes,
    Field,
    History,
    CardNumber,
    CardCvv,
    CardPin,
    TaxCode,
    DocumentNumber,
  };
  Kind kind = Kind::Password;
  std::uint32_t index = 0;
  friend bool operator==(const RevealField&, const RevealField&) = default;
};

// The current code of a one-time-password text, with what is left of its period.
struct TotpNow {
  core::SecretString code;
  std::uint32_t remaining = 0;
  std::uint32_t period = 0;
};

struct FieldValue {
  core::SecretString value;
  std::optional<std::uint32_t> expires_in;  // TOTP only
};

// Service bodies of the item reading commands.
AppResult<records::ItemDetail> item_get_run(AppService& service, std::string_view id_text);
AppResult<records::RevealedValue> item_reveal_run(AppService& service, std::string_view id_text,
                                                  std::string_view field);
AppResult<records::CopyResult> item_copy_run(AppService& service, std::string_view id_text, std::string_view field);
AppResult<records::TotpCodeReply> totp_code_run(AppService& service, std::string_view id_text);

}  // namespace quorel::service
