#include "quorel/shell/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <tuple>

namespace quorel::shell {
namespace {

TEST(AppConfig, ReleasePolicyGoesOutAsTheExactHeaderText) {
  EXPECT_EQ(release_csp_header(),
            "base-uri 'none'; connect-src ipc: http://ipc.localhost; default-src 'self'; font-src 'self'; "
            "form-action 'none'; frame-ancestors 'none'; img-src 'self'; object-src 'none'; script-src 'self'; "
            "style-src 'self'");
}

TEST(AppConfig, TitleCarriesTheRegisteredSignInUtf8) {
  const std::string_view title = app_config().window.title;
  EXPECT_EQ(title, std::string_view("Quorel\xC2\xAE Vedu"));
  EXPECT_EQ(title.size(), 13u);
}

TEST(AppConfig, VersionReadsAsTheSemanticVersionOfThePackage) {
  const std::optional<SemanticVersion> v = parse_semantic_version(app_config().version);
  ASSERT_TRUE(v.has_value());
  const SemanticVersion p = app_config().package.version;
  EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::tie(p.major, p.minor, p.patch));
  EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::make_tuple(0u, 1u, 5u));
}

TEST(AppConfig, NonVersionsAreRefused) {
  for (std::string_view text : {"", "0.1", "0.1.5.0", "0..5", "01.1.5", "0.1.x", "-0.1.5", "0.1.5 ", " 0.1.5",
                                "0.1.+5", "4294967296.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text).has_value()) << text;
  }
  const auto big = parse_semantic_version("4294967295.0.10");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->major, 4294967295u);
  EXPECT_EQ(big->patch, 10u);
}

}  // namespace
}  // namespace quorel::shell
