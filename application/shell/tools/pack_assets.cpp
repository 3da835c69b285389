// Packs a built front-end folder into the program: every regular file Brotli-compressed into one
// blob, and a C++ source with the table (path, MIME type, offset, sizes, SHA-256) that pulls the
// blob in with the assembler's .incbin, so megabytes of fonts never become array literals.
//
//   quorel-pack-assets --dir DIR --cpp OUT.cpp --bin OUT.bin --accessor ns::name [--world]
//
// Outputs are rewritten only when their bytes change, so an unchanged front end recompiles
// nothing. --world also defines the isolation world's name from the packed content.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Packed {
  std::string path;  // "/assets/x.js"
  std::string_view mime;
  bool utf8_text = false;
  std::size_t offset = 0;
  std::size_t compressed_size = 0;
  std::size_t size = 0;
  std::array<unsigned char, crypto_hash_sha256_BYTES> sha256{};
};

struct Kind {
  std::string_view extension;
  std::string_view mime;
  bool text;
};

constexpr std::array<Kind, 18> kKinds{{
    {".html", "text/html", true},         {".htm", "text/html", true},
    {".js", "text/javascript", true},     {".mjs", "text/javascript", true},
    {".css", "text/css", true},           {".json", "application/json", true},
    {".map", "application/json", true},   {".txt", "text/plain", true},
    {".svg", "image/svg+xml", true},      {".png", "image/png", false},
    {".jpg", "image/jpeg", false},        {".jpeg", "image/jpeg", false},
    {".webp", "image/webp", false},       {".ico", "image/x-icon", false},
    {".woff2", "font/woff2", false},      {".woff", "font/woff", false},
    {".ttf", "font/ttf", false},          {".wasm", "application/wasm", false},
}};

Kind kind_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Kind& k : kKinds) {
      if (k.extension == ext) return k;
    }
  }
  return {"", "application/octet-stream", false};
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "quorel-pack-assets: " << what << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A C++ string literal of any bytes: octal escapes keep it unambiguous.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The same, for the assembler's .incbin operand.
std::string asm_literal(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\0') fail("unusable build path: " + std::string(bytes));
    out.push_back(c);
  }
  return out;
}

void write_if_changed(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (fs::exists(p, ec) && fs::file_size(p, ec) == content.size() && read_file(p) == content) return;
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) fail("cannot write " + p.string());
}

std::string uuid_from(const std::array<unsigned char, crypto_hash_sha256_BYTES>& digest) {
  std::array<unsigned char, 16> u{};
  std::copy_n(digest.begin(), 16, u.begin());
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x80);  // version 8: made from our own hash
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC variant
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0x0F]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, cpp_out, bin_out, accessor;
  bool world = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--dir") dir = next();
    else if (a == "--cpp") cpp_out = next();
    else if (a == "--bin") bin_out = next();
    else if (a == "--accessor") accessor = next();
    else if (a == "--world") world = true;
    else fail("unknown argument " + std::string(a));
  }
  if (dir.empty() || cpp_out.empty() || bin_out.empty() || accessor.empty()) fail("usage: --dir --cpp --bin --accessor");
  if (sodium_init() < 0) fail("libsodium did not start");

  const fs::path root(dir);
  if (!fs::is_regular_file(root / "index.html")) fail(dir + "/index.html does not exist: build the front end first (make build-ui)");

  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), root).generic_string();
    files.emplace_back(std::move(key), e.path());
  }
  std::sort(files.begin(), files.end());

  std::string blob;
  std::vector<Packed> table;
  crypto_hash_sha256_state all;
  crypto_hash_sha256_init(&all);
  for (const auto& [key, path] : files) {
    const std::string data = read_file(path);
    const std::string packed = compress(data);
    Packed p;
    p.path = key;
    const Kind k = kind_of(key);
    p.mime = k.mime;
    p.utf8_text = k.text;
    p.offset = blob.size();
    p.compressed_size = packed.size();
    p.size = data.size();
    crypto_hash_sha256(p.sha256.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto_hash_sha256_update(&all, reinterpret_cast<const unsigned char*>(key.data()), key.size() + 1);
    crypto_hash_sha256_update(&all, p.sha256.data(), p.sha256.size());
    blob += packed;
    table.push_back(std::move(p));
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> content_hash{};
  crypto_hash_sha256_final(&all, content_hash.data());
  if (blob.empty()) blob.push_back('\0');  // .incbin of nothing leaves the symbol without storage
  // Named in the source, so a changed blob always recompiles it.
  std::array<unsigned char, crypto_hash_sha256_BYTES> blob_hash{};
  crypto_hash_sha256(blob_hash.data(), reinterpret_cast<const unsigned char*>(blob.data()), blob.size());

  // "a::b::f" -> namespace "a::b", function "f".
  const std::size_t sep = accessor.rfind("::");
  const std::string ns = sep == std::string::npos ? "" : accessor.substr(0, sep);
  const std::string fn = sep == std::string::npos ? accessor : accessor.substr(sep + 2);
  std::string symbol = "quorel_asset_blob_" + accessor;
  std::replace(symbol.begin(), symbol.end(), ':', '_');

  std::ostringstream c;
  c << "// Generated by quorel-pack-assets; do not edit.\n"
    << "// Content " << uuid_from(content_hash) << ", blob " << uuid_from(blob_hash) << "\n"
    << "#include \"quorel/shell/assets.hpp\"\n\n"
    << "__asm__(\".pushsection .rodata." << symbol << ",\\\"a\\\",@progbits\\n\"\n"
    << "        \".balign 16\\n\"\n"
    << "        \".globl " << symbol << "\\n\"\n"
    << "        \".hidden " << symbol << "\\n\"\n"
    << "        \".type " << symbol << ", @object\\n\"\n"
    << "        \"" << symbol << ":\\n\"\n"
    << "        \".incbin \\\"" << asm_literal(fs::absolute(bin_out).string()) << "\\\"\\n\"\n"
    << "        \".size " << symbol << ", " << blob.size() << "\\n\"\n"
    << "        \".popsection\\n\");\n\n"
    << "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " << symbol << "[" << blob.size()
    << "];\n\n";
  if (!ns.empty()) c << "namespace " << ns << " {\nconst quorel::shell::AssetTable& " << fn << "() noexcept;\n}\n\n";
  // In the code, not only in a comment: a compiler cache keys on the preprocessed text, and the
  // compiler never sees what .incbin reads.
  c << "namespace {\n\n[[maybe_unused]] constexpr char kBlobId[] = \"" << uuid_from(blob_hash) << "\";\n\n"
    << "constexpr quorel::shell::AssetEntry kEntries[] = {\n";
  for (const Packed& p : table) {
    c << "    {" << literal(p.path) << ", " << literal(p.mime) << ", " << (p.utf8_text ? "true" : "false") << ", "
      << p.offset << "u, " << p.compressed_size << "u, " << p.size << "u, {";
    for (std::size_t i = 0; i < p.sha256.size(); ++i) c << (i ? "," : "") << static_cast<unsigned>(p.sha256[i]);
    c << "}},\n";
  }
  c << "};\n\n}  // namespace\n\n"
    << "const quorel::shell::AssetTable& " << accessor << "() noexcept {\n"
    << "  static const quorel::shell::AssetTable table{kEntries, {" << symbol << ", " << blob.size() << "u}};\n"
    << "  return table;\n}\n";
  if (world) {
    c << "\nstd::string_view quorel::shell::isolation_world_name() noexcept { return \"isolation-"
      << uuid_from(content_hash) << "\"; }\n";
  }

  write_if_changed(bin_out, blob);
  write_if_changed(cpp_out, c.str());
  return 0;
}
