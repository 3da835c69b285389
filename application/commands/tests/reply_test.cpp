// The envelope's exact bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorel/commands/reply.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/vault_replies.hpp"

namespace quorel::commands {
namespace {

using records::ErrorKind;
using records::ErrorReply;

// Takes the reply by value and moves it into the writer, as the writer consumes what it writes. A
// failed write is reported here and gives an empty string, so the caller's comparison fails as
// well and nothing empty is dereferenced.
template <class D>
std::string written(CommandReply<D> reply) {
  auto text = reply_write(std::move(reply));
  EXPECT_TRUE(text.has_value());
  return text ? std::string(text->view()) : std::string();
}

TEST(ReplyEnvelopeTest, SuccessShapes) {
  EXPECT_EQ(written(CommandReply<Unit>::success(Unit{})), R"({"ok":true,"data":null,"error":null})");
  // An empty list is written as [], not null; null data is kept for Unit and for failures.
  EXPECT_EQ(written(CommandReply<std::vector<records::VaultInfo>>::success({})), R"({"ok":true,"data":[],"error":null})");
  records::VaultInfo info{"0123456789abcdef0123456789abcdef", "Casa", "/home/u/Casa.qvault", true, false, false};
  // The record's own writer supplies the expected element, so this case fixes the envelope around
  // it and not the record's fields.
  const std::string record(records::compact_write(info).view());
  EXPECT_EQ(written(CommandReply<std::vector<records::VaultInfo>>::success({info})),
            R"({"ok":true,"data":[)" + record + R"(],"error":null})");
  EXPECT_EQ(written(CommandReply<records::UnlockResult>::success({42})),
            R"({"ok":true,"data":{"itemCount":42},"error":null})");
}

// The reply type is a list, yet a failure gives null where an empty success gives [], so a reader
// can tell the two apart.
TEST(ReplyEnvelopeTest, FailureHasNullDataEvenForListCommands) {
  EXPECT_EQ(written(CommandReply<std::vector<records::VaultInfo>>::failure({ErrorKind::Locked, "la cassaforte è bloccata"})),
            "{\"ok\":false,\"data\":null,\"error\":{\"code\":\"locked\",\"message\":\"la cassaforte \xC3\xA8 bloccata\"}}");
  EXPECT_EQ(written(CommandReply<Unit>::internal(kNotInitialized)),
            R"({"ok":false,"data":null,"error":{"code":"internal","message":"app non inizializzata"}})");
  // The ready-made envelope must match, byte for byte, what the writer produces for the same
  // message.
  EXPECT_EQ(written(CommandReply<Unit>::internal(kInterrupted)), interrupted_envelope());
}

TEST(ReplyEnvelopeTest, MessagesAreEscapedAsJsonRequiresAndNoFurther) {
  // The zero byte is added as a one-character string because a literal passed as a plain pointer
  // would end at it.
  const std::string message = std::string("a\"b\\c/d\ne\tf\bg\fh\ri") + '\x01' + '\x1f' + '\x7f' + "\xC3\xA8\xE2\x82\xAC" +
                              std::string(1, '\0') + "<>&'";
  const std::string expected = R"({"ok":false,"data":null,"error":{"code":"io","message":")"
                               R"(a\"b\\c/d\ne\tf\bg\fh\ri\u0001\u001f)"
                               "\x7f\xC3\xA8\xE2\x82\xAC"
                               R"(\u0000<>&'"}})";
  EXPECT_EQ(written(CommandReply<Unit>::failure({ErrorKind::Io, message})), expected);
}

// Reply records that carry a secret leave no copy of it behind once the envelope is written.
std::vector<std::pair<const void*, bool>>* g_released = nullptr;
void observe(const void* p, std::size_t bytes) {
  // A full list drops further releases: growing it would allocate and free memory inside the
  // release callback.
  if (g_released == nullptr || g_released->size() == g_released->capacity()) return;
  const auto* b = static_cast<const unsigned char*>(p);
  g_released->emplace_back(p, std::all_of(b, b + bytes, [](unsigned char c) { return c == 0; }));
}

TEST(ReplyEnvelopeTest, ASecretReplyIsWipedAfterWriting) {
  std::vector<std::pair<const void*, bool>> released;
  // Without this reserve the capacity is zero, size equals capacity from the start, and the
  // observer records nothing.
  released.reserve(1024);
  records::RevealedValue revealed{core::SecretString("correct horse battery staple"), std::nullopt};
  // The address is taken before the moves; they must hand the buffer on, not copy it, for the
  // search below to find it.
  const void* buffer = revealed.value.data();
  auto reply = CommandReply<records::RevealedValue>::success(std::move(revealed));
  g_released = &released;
  core::detail::set_release_observer(&observe);
  auto text = reply_write(std::move(reply));
  // The observer goes before the list it writes to, and both go before the assertions release
  // memory of their own.
  core::detail::set_release_observer(nullptr);
  g_released = nullptr;
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->view(), R"({"ok":true,"data":{"value":"correct horse battery staple","expiresIn":null},"error":null})");
  const auto it = std::find_if(released.begin(), released.end(), [&](const auto& r) { return r.first == buffer; });
  ASSERT_NE(it, released.end()) << "the revealed value was not released by the writer";
  EXPECT_TRUE(it->second);
}

}  // namespace
}  // namespace quorel::commands
