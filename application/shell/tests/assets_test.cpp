/*
 * Checks how a request path becomes a served file, against the packed fixture folder and the
 * program's own front end. A shared helper walks a folder on disk and compares each file with what
 * the lookup returns, so the folder itself is the expected result. Further tables of cases fix the
 * media types, the order in which names are tried, the refused paths and the policy header. The
 * last test copies the fixture's records and bytes, damages one thing at a time and expects no
 * answer.
 */
#include "quorel/shell/assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/shell/config.hpp"

namespace quorel::shell::testing {
const AssetTable& fixture_assets() noexcept;  // tests/fixtures/assets, packed by the build
}

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;
using testing::fixture_assets;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// vector, not an error.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Escapes each byte but ASCII letters, digits and four marks, so that decoding gives back the
// exact name. The slash stays, as it separates folders; "/sp ace" becomes "/sp%20ace" and the two
// bytes of "ü" become "%C3%BC".
std::string percent_encode(std::string_view path) {
  std::string out;
  for (const char ch : path) {
    // Bytes from 0x80 up may be negative as plain char, and the shift below would then index
    // outside the digits. As unsigned, 0xC3 gives 12 and 3, so "C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
        c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Every file of `dir` is in `table` under its path and is served byte for byte; nothing else is.
void expect_serves_folder(const AssetTable& table, const fs::path& dir) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // The generic form uses forward slashes, and the leading slash makes the key match the way the
    // table names its entries.
    const std::string key = "/" + fs::relative(e.path(), dir).generic_string();
    const std::optional<AssetResponse> r = asset_lookup(table, percent_encode(key));
    // A fatal failure leaves only this helper: the remaining files and the count below are then
    // not looked at.
    ASSERT_TRUE(r.has_value()) << key;
    // The lookup answers unknown names with the index page, so having a value proves little; the
    // path shows that the file itself was found.
    EXPECT_EQ(r->path, key);
    EXPECT_TRUE(r->body == file_bytes(e.path())) << key << " differs from the file";
  }
  // Each file was found under its own path, so equal counts leave no room for an entry without a
  // file.
  EXPECT_EQ(table.entries.size(), files);
}

TEST(AssetTable, FixtureFolderRoundTripsByteForByte) {
  expect_serves_folder(fixture_assets(), QUOREL_ASSET_FIXTURES);
}

TEST(AssetTable, ProgramTableIsTheBuiltFrontEnd) {
  const char* source = std::getenv("QUOREL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "QUOREL_SOURCE_DIR not set";
  // Compares with the folder on disk now, so the front end must be the same build that was packed
  // into the program.
  expect_serves_folder(embedded_assets(), fs::path(source) / "ui" / "dist");
  // The build's world name and table make a context start-up accepts.
  const auto context = generate_context(embedded_assets(), isolation_world_name());
  EXPECT_TRUE(context.has_value()) << context.error();
}

TEST(AssetTable, MediaTypes) {
  struct Case {
    std::string_view path, mime, content_type;
  };
  // The text types and SVG carry a charset, the font does not. The style sheet is asked for by its
  // escaped name.
  for (const Case& c : {Case{"/index.html", "text/html", "text/html; charset=utf-8"},
                        Case{"/assets/app-Ab12_x.js", "text/javascript", "text/javascript; charset=utf-8"},
                        Case{"/assets/sp%20ace%20%C3%BC.css", "text/css", "text/css; charset=utf-8"},
                        Case{"/favicon.svg", "image/svg+xml", "image/svg+xml; charset=utf-8"},
                        Case{"/assets/font-Zz9.woff2", "font/woff2", "font/woff2"},
                        Case{"/nested/deeper/empty.txt", "text/plain", "text/plain; charset=utf-8"}}) {
    const std::optional<AssetResponse> r = asset_lookup(fixture_assets(), c.path);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->mime, c.mime) << c.path;
    EXPECT_EQ(r->content_type, c.content_type) << c.path;
  }
}

TEST(AssetLookup, OrderAndFallback) {
  struct Case {
    std::string_view request, served;
  };
  // An exact name wins, then the name with ".html", then "index.html" inside it, and last the root
  // page. Names are case-sensitive, so "/ABOUT" falls through to the root page. A plain "?" starts
  // a query and is cut off, but "%3F" decodes to a character of the name, so the last case matches
  // no file.
  for (const Case& c : {Case{"", "/index.html"},
                        Case{"/", "/index.html"},
                        Case{"index.html", "/index.html"},
                        Case{"/about", "/about.html"},
                        Case{"/about/", "/about.html"},
                        Case{"/about.html", "/about.html"},
                        Case{"/about%2ehtml", "/about.html"},
                        Case{"/nested", "/nested/index.html"},
                        Case{"/nested/", "/nested/index.html"},
                        Case{"/favicon.svg?v=3", "/favicon.svg"},
                        Case{"/about#top", "/about.html"},
                        Case{"/assets/sp%20ace%20%c3%bc.css", "/assets/sp ace \xC3\xBC.css"},
                        Case{"/missing", "/index.html"},
                        Case{"/missing.html", "/index.html"},
                        Case{"/missing/index.html", "/index.html"},
                        Case{"/ABOUT", "/index.html"},
                        Case{"/assets", "/index.html"},
                        Case{"/assets/sp ace \xC3\xBC.css%3Fx", "/index.html"}}) {
    const std::optional<AssetResponse> r = asset_lookup(fixture_assets(), c.request);
    ASSERT_TRUE(r.has_value()) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
  }
}

TEST(AssetLookup, RefusesTraversalAndMalformedEscapes) {
  // These get no answer at all, not even the root page. Dot segments are refused also when written
  // as "%2e" and when the path would lead to a real file, as "/assets/../index.html" would. "%00"
  // is a well-formed escape but still refused.
  for (std::string_view request : {"/../index.html", "/assets/../index.html", "/%2e%2e/index.html", "/%2E%2E",
                                   "/./index.html", "/assets/.", "/a%zz", "/a%2", "/%", "/a%00b"}) {
    EXPECT_FALSE(asset_lookup(fixture_assets(), request).has_value()) << request;
  }
}

TEST(AssetLookup, PolicyHeaderOnPagesOnly) {
  // A missing name is served the root page, which must carry the policy just as a page asked for
  // by name does.
  const std::optional<AssetResponse> page = asset_lookup(fixture_assets(), "/missing");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->headers.size(), 1u);
  EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(page->headers[0].second, release_csp_header());

  const std::optional<AssetResponse> script = asset_lookup(fixture_assets(), "/assets/app-Ab12_x.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_TRUE(script->headers.empty());
}

// A table whose stream or record no longer matches is refused, never served.
TEST(AssetLookup, TamperedEntriesAreRefused) {
  const AssetTable& original = fixture_assets();
  const std::vector<std::uint8_t> blob(original.blob.begin(), original.blob.end());
  const std::vector<AssetEntry> entries(original.entries.begin(), original.entries.end());
  // The fixture must hold "/about.html", which ends this search.
  std::size_t target = 0;
  while (entries[target].path != "/about.html") ++target;

  struct Tamper {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers; what they change
    // comes in as arguments.
    void (*apply)(std::vector<AssetEntry>&, std::vector<std::uint8_t>&, std::size_t);
  };
  const Tamper tampers[] = {
      {"untouched", [](std::vector<AssetEntry>&, std::vector<std::uint8_t>&, std::size_t) {}},
      {"stream byte", [](std::vector<AssetEntry>& e, std::vector<std::uint8_t>& b, std::size_t i) {
         // Flips one bit in the middle of the stream and leaves its length and record alone.
         b[e[i].offset + e[i].compressed_size / 2] ^= 0x01;
       }},
      {"digest", [](std::vector<AssetEntry>& e, std::vector<std::uint8_t>&, std::size_t i) { e[i].sha256[31] ^= 0x80; }},
      {"size", [](std::vector<AssetEntry>& e, std::vector<std::uint8_t>&, std::size_t i) { e[i].size += 1; }},
      {"short stream", [](std::vector<AssetEntry>& e, std::vector<std::uint8_t>&, std::size_t i) {
         // The blob keeps its bytes; only the record now claims one fewer.
         e[i].compressed_size -= 1;
       }},
      {"outside the blob", [](std::vector<AssetEntry>& e, std::vector<std::uint8_t>& b, std::size_t i) {
         // The stream would start at the blob's last byte and so run past its end.
         e[i].offset = b.size() - 1;
       }},
  };
  for (const Tamper& t : tampers) {
    // Fresh copies each round, so no fault carries over into the next.
    std::vector<AssetEntry> e = entries;
    std::vector<std::uint8_t> b = blob;
    t.apply(e, b, target);
    const AssetTable table{e, b};
    const std::optional<AssetResponse> r = asset_lookup(table, "/about");
    // The untouched row shows that a rebuilt table works in itself, so a refusal comes from the
    // change. A damaged entry must not fall back to the root page either.
    EXPECT_EQ(r.has_value(), std::string_view(t.what) == "untouched") << t.what;
  }
}

}  // namespace
}  // namespace quorel::shell
