// Proves that a secret read from a call's arguments is never left behind in freed memory: while
// a probe is armed, every heap block the program frees is searched for the secret. Blocks of the
// wiping types are zeroed before they are freed, so only an unwiped copy is found.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "quorel/records/args.hpp"

namespace {

// Replaces the global operator new and delete for the whole test program, so that blocks released
// through delete pass through release(), which searches them before freeing. A Probe arms the
// search by setting g_needle and disarms it when it goes. Each test arms it, runs the code in an
// inner block so that its objects are gone by the end, and then reads g_found. These globals have
// no locking and allow one probe at a time.
const char* g_needle = nullptr;
std::size_t g_needle_size = 0;
std::size_t g_found = 0;

// Searches the usable size, which can exceed the size asked for, so leftovers in the slack count
// too.
void inspect(void* p) noexcept {
  if (g_needle == nullptr || p == nullptr) return;
  const std::size_t n = malloc_usable_size(p);
  if (memmem(p, n, g_needle, g_needle_size) != nullptr) ++g_found;
}

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 100 bytes at 64
  // give 163 / 64 * 64 = 128.
  const std::size_t size = ((n == 0 ? 1 : n) + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, size)) return p;
  throw std::bad_alloc();
}

// The search must come first, as the block may not be read once freed.
void release(void* p) noexcept {
  inspect(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace quorel::records {
namespace {

constexpr char kSecret[] = "correct-horse-battery-staple-7731";

struct Probe {
  Probe() {
    g_needle = kSecret;
    // Leaves out the terminating zero, which a copy need not have.
    g_needle_size = sizeof kSecret - 1;
    g_found = 0;
  }
  ~Probe() { g_needle = nullptr; }
};

struct Credentials {
  std::optional<core::SecretString> password;
  std::uint32_t attempts = 0;
};

constexpr std::array kCredentialMembers = {
    arg_member<&Credentials::password>("password", MemberSort::OptionalDefaulted),
    arg_member<&Credentials::attempts>("zAttempts", MemberSort::Required),
};

// Shows that the probe can find something; without this, the zeros expected below would prove
// nothing.
TEST(SecretPaths, TheProbeFindsAnUnwipedCopy) {
  Probe probe;
  {
    auto* leaked = new std::string(kSecret);
    asm volatile("" : : "g"(leaked) : "memory");  // keep the allocation
    delete leaked;
  }
  // At 33 characters the secret is too long for the string's inner buffer, so it sits in one
  // separate block.
  EXPECT_EQ(g_found, 1u);
}

TEST(SecretPaths, ASecretMemberLeavesNoCopyWhenALaterMemberFails) {
  // Built before the probe is armed, so the search covers the reading alone.
  core::SecretString call;
  call.append(R"({"credentials": {"password": ")");
  call.append(kSecret);
  call.append(R"(", "zAttempts": "many"}, "other": 1})");
  Probe probe;
  {
    auto args = json_parse(call.view());
    ASSERT_TRUE(args);
    auto read = arg_read<Credentials>(*args, "backup_restore", "credentials", [](const JsonValue& v) {
      Credentials c;
      auto r = record_read(v, c, kCredentialMembers, "struct RestoreCredentials");
      return r ? ReadResult<Credentials>(std::move(c)) : std::unexpected(std::move(r.error()));
    });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              "invalid args `credentials` for command `backup_restore`: invalid type: string \"many\", expected u32");
  }
  EXPECT_EQ(g_found, 0u);
}

TEST(SecretPaths, ASecretReadFromAStateTextLeavesNoCopy) {
  core::SecretString text;
  text.append(R"({"a": [1, {"b": ")");
  text.append(kSecret);
  // The escape right before the second copy means this string must be decoded, not just copied.
  text.append(R"("}], "c": "\u00e9)");
  text.append(kSecret);
  text.append(R"("})");
  Probe probe;
  {
    auto v = json_parse(text.view());
    ASSERT_TRUE(v);
    JsonReader r(text.view());
    ASSERT_TRUE(r.skip_value());
  }
  EXPECT_EQ(g_found, 0u);
}

}  // namespace
}  // namespace quorel::records
