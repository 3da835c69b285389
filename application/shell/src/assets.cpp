/*
 * Serves page requests from a table of Brotli-compressed entries packed in one blob. A request
 * path loses its query and fragment, is percent-decoded, checked segment by segment and then
 * searched for under several spellings. The entry found is decompressed and compared with its
 * recorded SHA-256 before the response is put together. A failure at any step gives an empty
 * optional, so a caller gets either a complete, matching body or nothing.
 */
#include "quorel/shell/assets.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>

#include "quorel/shell/config.hpp"
#include "percent_decode.hpp"

namespace quorel::shell {

namespace {

int hex_value(char ch) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs two more characters: in "abc%4" the '%' is at 3 and 5 - 3 = 2, so it is
    // refused before the reads below pass the end.
    if (in.size() - i < 3) return std::nullopt;
    const int hi = hex_value(in[i + 1]);
    const int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a '/'. Decoded slashes and dots therefore count when the path
    // is split into segments later.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {

// The table is a map, not a folder, so ".." reaches nothing; a request that tries is still not
// answered, rather than quietly served the page.
bool path_acceptable(std::string_view path) noexcept {
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

const AssetEntry* find_entry(const AssetTable& table, std::string_view path) noexcept {
  // Binary search: the entries must be sorted by path in byte order, or existing assets are
  // missed.
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                                   [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == table.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> unpack(const AssetTable& table, const AssetEntry& entry) {
  // The offset is tested first so that the subtraction cannot wrap; adding offset and size instead
  // could overflow and pass.
  if (entry.offset > table.blob.size() || entry.compressed_size > table.blob.size() - entry.offset) return std::nullopt;
  std::vector<std::uint8_t> body(entry.size);
  // An empty vector may have a null data(), so a zero-length asset hands the decoder the address
  // of this byte.
  std::uint8_t none = 0;
  std::size_t decoded = entry.size;
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry.compressed_size, table.blob.data() + entry.offset, &decoded,
                              body.empty() ? &none : body.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), body.data(), body.size());
  if (digest != entry.sha256) return std::nullopt;
  return body;
}

}  // namespace

std::optional<AssetResponse> asset_lookup(const AssetTable& table, std::string_view request_path) {
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::optional<std::string> decoded = percent_decode(request_path);
  if (!decoded || !path_acceptable(*decoded)) return std::nullopt;
  std::string path = decoded->empty() ? "index.html" : std::move(*decoded);
  if (!path.starts_with('/')) path.insert(0, 1, '/');

  // "/guide" is tried as "/guide", "/guide.html", "/guide/index.html" and last "/index.html", so
  // an unknown path gets the main page, and the response carries that entry's path.
  const AssetEntry* entry = find_entry(table, path);
  if (entry == nullptr) entry = find_entry(table, path + ".html");
  if (entry == nullptr) entry = find_entry(table, path + "/index.html");
  if (entry == nullptr) entry = find_entry(table, "/index.html");
  if (entry == nullptr) return std::nullopt;

  std::optional<std::vector<std::uint8_t>> body = unpack(table, *entry);
  if (!body) return std::nullopt;

  AssetResponse response;
  response.path = entry->path;
  response.mime = entry->mime;
  response.content_type = entry->mime;
  if (entry->utf8_text) response.content_type += "; charset=utf-8";
  response.body = std::move(*body);
  if (entry->mime == "text/html") response.headers.emplace_back("Content-Security-Policy", release_csp_header());
  return response;
}

}  // namespace quorel::shell
