/*
 * Checks the fixed settings the program starts with and the assembly of its start-up context. The
 * policy text, title and version are compared with literal values, so a deliberate change has to
 * be made here as well. The version is also held against the package, the shared constant and the
 * page's source. The context tests build from the fixture table, first with a valid world name and
 * then with one fault at a time, which must yield an error.
 */
#include "quorel/shell/config.hpp"

#include "quorel/shell/assets.hpp"
#include "quorel/shell/permissions.hpp"
#include "quorel/version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorel::shell::testing {
const AssetTable& fixture_assets() noexcept;
}

namespace quorel::shell {
namespace {

TEST(AppConfig, ReleasePolicyGoesOutAsTheExactHeaderText) {
  // Compared as a whole string: the order of the directives, the spacing and the missing final
  // semicolon all count.
  EXPECT_EQ(release_csp_header(),
            "base-uri 'none'; connect-src ipc: http://ipc.localhost; default-src 'self'; font-src 'self'; "
            "form-action 'none'; frame-ancestors 'none'; img-src 'self'; object-src 'none'; script-src 'self'; "
            "style-src 'self'");
}

TEST(AppConfig, TitleCarriesTheRegisteredSignInUtf8) {
  const std::string_view title = app_config().window.title;
  EXPECT_EQ(title, std::string_view("Quorel\xC2\xAE Vedu"));
  // Counts bytes, not characters: 6 for "Quorel", 2 for the sign, 1 for the space and 4 for
  // "Vedu".
  EXPECT_EQ(title.size(), 13u);
}

TEST(AppConfig, VersionReadsAsTheSemanticVersionOfThePackage) {
  const std::optional<SemanticVersion> v = parse_semantic_version(app_config().version);
  ASSERT_TRUE(v.has_value());
  const SemanticVersion p = app_config().package.version;
  EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::tie(p.major, p.minor, p.patch));
  // The one check against literal numbers; the others only compare versions with each other, so a
  // new release must change this line.
  EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::make_tuple(0u, 1u, 5u));
  // The one version every executable reports; the command runner's tests hold it to the same.
  EXPECT_EQ(app_config().version, kAppVersion);
  EXPECT_EQ(std::tie(p.major, p.minor, p.patch), std::tie(kAppVersionMajor, kAppVersionMinor, kAppVersionPatch));
}

// The page names the version too (the Settings screen, and the update screen before a check).
TEST(AppConfig, ThePageShowsTheSameVersion) {
  const char* source = std::getenv("QUOREL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "QUOREL_SOURCE_DIR not set";
  std::ifstream in(std::filesystem::path(source) / "ui" / "src" / "settings" / "SettingsScreen.tsx");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that can't be opened reads as empty, and this tells that apart from a wrong version.
  ASSERT_FALSE(text.empty());
  // Searches for the exact declaration, so other quotes or spacing in the page's source fail too.
  EXPECT_NE(text.find("export const APP_VERSION = \"" + std::string(kAppVersion) + "\";"), std::string::npos);
}

TEST(AppConfig, NonVersionsAreRefused) {
  // Wrong number of parts, an empty part, a leading zero, letters, signs and outer spaces are all
  // refused. 4294967296 is 2^32, one more than an unsigned 32-bit part can hold.
  for (std::string_view text : {"", "0.1", "0.1.5.0", "0..5", "01.1.5", "0.1.x", "-0.1.5", "0.1.5 ", " 0.1.5",
                                "0.1.+5", "4294967296.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text).has_value()) << text;
  }
  // The largest value that fits is accepted, as are a lone zero and a zero that does not lead.
  const auto big = parse_semantic_version("4294967295.0.10");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->major, 4294967295u);
  EXPECT_EQ(big->patch, 10u);
}

TEST(AppContext, AssemblesFromTheTableAndTheWorldName) {
  constexpr std::string_view kWorld = "isolation-0f1e2d3c-4b5a-8978-a6b5-c4d3e2f1a0b9";
  const auto context = generate_context(testing::fixture_assets(), kWorld);
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->isolation_world, kWorld);
  EXPECT_EQ(context->isolation_script, isolation_hook_script());
  // A fixed count: adding or removing an allowed command must change it here.
  EXPECT_EQ(context->allowed_commands.size(), 73u);
  // Compares addresses: the context points to the table it was given, which must therefore outlive
  // it.
  EXPECT_EQ(context->assets, &testing::fixture_assets());
}

TEST(AppContext, BuildFaultsEndStartUp) {
  const AssetTable& fixture = testing::fixture_assets();
  std::vector<AssetEntry> without_page;
  for (const AssetEntry& e : fixture.entries) {
    if (e.path != "/index.html") without_page.push_back(e);
  }
  // Only the root page's record is left out; the blob is whole, so the other records still point
  // to the right bytes.
  const AssetTable no_page{without_page, fixture.blob};
  EXPECT_FALSE(generate_context(no_page, "isolation-0f1e2d3c-4b5a-8978-a6b5-c4d3e2f1a0b9").has_value());
  // The last two have the same length as a valid name, with a misplaced dash and a wrong prefix,
  // so checking the length alone would let them through. Upper-case digits are refused too.
  for (std::string_view world : {"", "isolation-", "isolation-0f1e2d3c-4b5a-8978-a6b5-c4d3e2f1a0b",
                                 "isolation-0F1E2D3C-4B5A-8978-A6B5-C4D3E2F1A0B9",
                                 "isolation-0f1e2d3c4b5a-8978-a6b5-c4d3e2f1a0b9-",
                                 "quorel-0f1e2d3c-4b5a-8978-a6b5-c4d3e2f1a0b9xxx"}) {
    EXPECT_FALSE(generate_context(fixture, world).has_value()) << world;
  }
}

}  // namespace
}  // namespace quorel::shell
