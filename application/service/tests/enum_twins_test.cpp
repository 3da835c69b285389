// The quick-unlock reason crosses from the platform's code to the reply record by number (clamped
// to 3): the code's text and the record's name must agree for each code.

#include <gtest/gtest.h>

#include "quorel/records/app_replies.hpp"
#include "error_internal.hpp"

namespace quorel::service {
namespace {

TEST(EnumTwins, QuickUnlockReasonCodesNameTheRecordVariant) {
  using Names = records::EnumNames<records::QuickUnlockReason>;
  for (std::uint8_t code = 0; code <= 3; ++code)
    EXPECT_EQ(quick_unlock_reason_text(code), Names::kNames[code]) << static_cast<int>(code);
}

}  // namespace
}  // namespace quorel::service
