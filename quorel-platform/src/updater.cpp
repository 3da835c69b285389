/*
 * Checks a server for a newer release, then downloads the package, verifies its minisign signature
 * and puts it in place of the installed program. Updater::build validates the request, and check
 * fetches the JSON description and returns a ReleaseUpdate carrying what the install needs.
 * update_download_and_install passes the bytes to a MinisignVerifier and a temporary file
 * together, and renames the file over the program after the signature has been proved. The
 * semantic version functions decide whether a release counts as newer. Failures come back as text
 * for the user.
 */
#include "quorel/platform/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "quorel/core/json/reader.hpp"
#include "quorel/core/temp_files.hpp"

namespace quorel::platform {
namespace {

// ---- Semantic versions ----

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters SemVer allows in pre-release and build identifiers. An empty identifier is
// refused.
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// "0" and "10" are accepted, "01" is refused as SemVer demands, and so is a number too large for
// 64 bits, which from_chars reports as an error.
std::optional<std::uint64_t> number_parse(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at the dots. An empty part fails, so "a..b", "a." and an empty text are all refused.
std::optional<std::vector<std::string>> identifiers_parse(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (!identifier_chars(part)) return std::nullopt;
    // SemVer forbids leading zeros in numeric pre-release identifiers: "rc.01" fails here, while
    // "+01" passes as a build.
    if (pre && numeric(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Returns -1, 0 or 1. The first pair that differs decides: "rc.2" comes before "rc.10", because
// the digit strings 2 and 10 differ in length.
int identifiers_compare(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = numeric(a[i]);
    const bool bn = numeric(b[i]);
    if (an && bn) {
      // Equal-length digit strings compare by bytes; a longer one (no leading zeros) is larger.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (const int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters, so "1" comes before "alpha".
      return an ? -1 : 1;
    } else if (const int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // With equal common parts the longer list is higher: "rc" comes before "rc.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- base64 and minisign ----

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Room for a full decode plus a spare group: 56 characters give a buffer of 45 bytes, cut to the
  // 42 decoded ones below.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No characters are ignored and no end pointer is passed, so a line break or trailing text makes
  // the whole decode fail. Callers must trim or split first.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The returned views point into `text`, which must outlive them. Empty lines in the middle are
// kept, as minisign_signature_parse counts on positions, but a final newline adds no extra line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Decodes to 42 bytes: the two letters of the algorithm, an 8-byte key id and the 32-byte Ed25519
// public key.
std::optional<MinisignKey> key_line_parse(std::string_view line) {
  const auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

// Takes the first line that decodes as a key, so the text may be a whole key file or the bare key
// line.
std::optional<MinisignKey> key_text_parse(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    if (line.starts_with("untrusted comment:")) continue;
    if (auto key = key_line_parse(line)) return key;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// ---- Requests ----

bool header_name_valid(std::string_view name) {
  // Visible ASCII without the colon, which would end the name early in the request.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ':';
  });
}

bool header_value_valid(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses line breaks and other control characters, so a value can't start a header of its
    // own. Tabs and bytes from 0x80 up are allowed.
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

// An https URL with a host and nothing that would need escaping to travel.
bool https_url_valid(std::string_view url) {
  // The scheme is matched in lower case only.
  if (!url.starts_with("https://")) return false;
  const std::string_view rest = url.substr(8);
  const auto host_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, host_end);
  if (authority.empty() || authority.front() == ':' || authority.find('@') != std::string_view::npos) return false;
  return std::all_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
}

// Searching resumes after the inserted text, so a value that contains `what` isn't replaced again
// and the loop ends. `what` must not be empty.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::string failure_text(HttpFailure f) {
  switch (f) {
    case HttpFailure::NotAllowed: return "indirizzo non ammesso (solo https)";
    case HttpFailure::Unreachable: return "server non raggiungibile";
    case HttpFailure::TimedOut: return "tempo scaduto";
    case HttpFailure::TooLarge: return "risposta troppo grande";
    case HttpFailure::Cancelled: return "richiesta annullata";
    case HttpFailure::Aborted: return "trasferimento interrotto";
  }
  // Reached by a value outside the cases above.
  return "richiesta non riuscita";
}

// Derives the options for a request from the settings, with the time-out and body limit of the
// step at hand: check passes the limit for a description, the install the one for a package.
HttpOptions client_options(const UpdaterSettings& settings, std::chrono::milliseconds timeout, std::uint64_t max_body) {
  HttpOptions o = settings.http;
  o.allow_loopback_http = false;  // the facility speaks https only
  o.request_timeout_ms = static_cast<long>(timeout.count());
  // Connecting may not outlast the whole request: 10000 ms with a request time-out of 5000 becomes
  // 5000.
  o.connect_timeout_ms = std::min(o.connect_timeout_ms, o.request_timeout_ms);
  o.max_body = max_body;
  o.user_agent = "Quorel-Vedu";
  return o;
}

// Optional fields tell a missing key from an empty text; release_parse demands three of them and
// leaves notes optional.
struct ReleaseFields {
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  bool critical = false;
};

// Reads one JSON object key by key. Unknown keys are skipped, so a server may add fields without
// breaking installed programs.
std::expected<ReleaseFields, std::string> release_parse(std::string_view text) {
  using core::json::JsonKind;
  core::json::JsonReader r(text);
  ReleaseFields out;
  auto fail = [](const core::json::ReadError& e) { return std::unexpected("descrizione non valida: " + e.text); };
  auto kind = r.peek_kind();
  if (!kind) return fail(kind.error());
  if (*kind != JsonKind::Object) return std::unexpected(std::string("descrizione non valida: non è un oggetto"));
  if (auto b = r.object_begin(); !b) return fail(b.error());
  std::set<std::string> seen;
  for (;;) {
    std::string key;
    auto next = r.object_next(key);
    if (!next) return fail(next.error());
    if (!*next) break;
    // Repeated keys are refused, unknown ones included, so that the meaning can't depend on which
    // of two values wins.
    if (!seen.insert(key).second) return std::unexpected("descrizione non valida: chiave `" + key + "` ripetuta");
    auto k = r.peek_kind();
    if (!k) return fail(k.error());
    std::optional<std::string>* text_slot = nullptr;
    if (key == "version") text_slot = &out.version;
    if (key == "notes") text_slot = &out.notes;
    if (key == "url") text_slot = &out.url;
    if (key == "signature") text_slot = &out.signature;
    if (text_slot != nullptr && *k == JsonKind::String) {
      std::string value;
      if (auto s = r.string_read(value); !s) return fail(s.error());
      *text_slot = std::move(value);
    } else if (text_slot != nullptr && !(key == "notes" && *k == JsonKind::Null)) {
      // A null is accepted for notes alone: it falls through to skip_value and leaves the field
      // empty.
      return std::unexpected("descrizione non valida: `" + key + "` non è un testo");
    } else if (key == "critical" && *k == JsonKind::Bool) {
      auto b = r.bool_read();
      if (!b) return fail(b.error());
      out.critical = *b;
    } else if (auto s = r.skip_value(); !s) {
      // Takes unknown keys, a null notes and a critical that isn't a boolean, which leaves
      // critical false.
      return fail(s.error());
    }
  }
  if (auto f = r.finish(); !f) return fail(f.error());
  if (!out.version) return std::unexpected(std::string("descrizione non valida: manca `version`"));
  if (!out.url) return std::unexpected(std::string("descrizione non valida: manca `url`"));
  if (!out.signature) return std::unexpected(std::string("descrizione non valida: manca `signature`"));
  return out;
}

// The trusted comment's fields, separated by white space, name the signed version.
bool comment_names_version(std::string_view comment, std::string_view version) {
  // Compared as a whole field, so "version:1.2.30" doesn't match the version 1.2.3.
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return false;
}


}  // namespace

// Cuts the text from the right: build, then pre-release, then the three numbers. "1.2.3-rc.1+b5"
// gives the build b5, the pre-release rc and 1, and the core 1.2.3.
std::optional<SemVer> semver_parse(std::string_view text) {
  SemVer v;
  // The build goes first because it may contain a dash: in "1.0.0+a-b" the dash doesn't begin a
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers_parse(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Splits at the first dash; later ones belong to the identifiers, as in "1.0.0-x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers_parse(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto dot = text.find('.');
    if ((i + 1 == parts.size()) != (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number_parse(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

// Orders by the three numbers, then the pre-release, then the build, and returns -1, 0 or 1.
int semver_compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its own pre-releases: 1.0.0 is higher than 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = identifiers_compare(a.pre, b.pre); c != 0) return c;
  // The build decides when the rest is equal, so 1.0.0+1 is higher than 1.0.0 and counts as newer.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return identifiers_compare(a.build, b.build);
}

// False when either text can't be parsed, so an unreadable version doesn't lead to an update.
bool version_is_newer(std::string_view remote, std::string_view running) {
  const auto r = semver_parse(remote);
  const auto c = semver_parse(running);
  return r && c && semver_compare(*r, *c) > 0;
}

// Accepts a key file, a bare key line, or a key file that was itself encoded in base64.
std::optional<MinisignKey> minisign_key_parse(std::string_view text) {
  text = trim(text);
  if (auto decoded = base64_decode(text)) {
    const std::string_view inner(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (auto key = key_text_parse(inner)) return key;
  }
  // Also reached by a bare key line: it decodes above, but to raw key bytes in which no key line
  // is found.
  return key_text_parse(text);
}

// Accepts the signature file as it is or encoded once more in base64. This checks the layout
// alone; MinisignVerifier::finish does the cryptographic check.
std::expected<MinisignSignature, std::string> minisign_signature_parse(std::string_view text) {
  text = trim(text);
  std::string owned;
  if (!text.starts_with("untrusted comment:")) {
    auto decoded = base64_decode(text);
    if (!decoded) return std::unexpected(std::string("firma non leggibile"));
    owned.assign(decoded->begin(), decoded->end());
    // The views taken from here on point into owned, which must live until the fields have been
    // copied out.
    text = owned;
  }
  const auto lines = lines_of(text);
  // The layout is fixed: untrusted comment, signature, trusted comment, global signature. Further
  // lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("firma non leggibile"));
  const auto sig = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // 74 bytes are two letters, an 8-byte key id and a 64-byte Ed25519 signature; the global
  // signature is 64 bytes with nothing before it.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("firma non leggibile"));
  MinisignSignature out;
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D'))
    return std::unexpected(std::string("algoritmo di firma non supportato"));
  // With "ED" the signature covers the BLAKE2b hash of the package, with "Ed" the package itself.
  out.prehashed = (*sig)[1] == 'D';
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  // 17 is the length of "trusted comment: " with its space. The rest must be kept byte for byte,
  // because the global signature covers it.
  out.trusted_comment = std::string(lines[2].substr(17));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

// The signature must be known before the first byte, since it decides whether update hashes or
// collects.
MinisignVerifier::MinisignVerifier(const MinisignKey& key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)) {
  if (signature_.prehashed) crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// A prehashed signature needs just the running hash; for the older kind the whole message is kept
// in memory until finish.
void MinisignVerifier::update(std::span<const std::uint8_t> bytes) {
  if (signature_.prehashed) {
    crypto_generichash_update(&state_, bytes.data(), bytes.size());
  } else {
    message_.insert(message_.end(), bytes.begin(), bytes.end());
  }
}

// Call once, after the last update: it closes the running hash. Success means that both the
// trusted comment and the package were signed with this key.
std::expected<void, std::string> MinisignVerifier::finish() {
  // The key id isn't proof of anything; comparing it gives a clearer message than a failed
  // signature would.
  if (signature_.key_id != key_.key_id) return std::unexpected(std::string("firma di un'altra chiave"));
  // The global signature covers the package signature followed by the trusted comment, which ties
  // the two together: a comment from another release doesn't fit.
  std::vector<std::uint8_t> global(signature_.signature.begin(), signature_.signature.end());
  global.insert(global.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), global.data(), global.size(),
                                  key_.public_key.data()) != 0)
    return std::unexpected(std::string("commento fidato della firma non valido"));
  int verified = -1;
  if (signature_.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state_, digest.data(), digest.size());
    verified = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                           key_.public_key.data());
  } else {
    verified = crypto_sign_verify_detached(signature_.signature.data(), message_.data(), message_.size(),
                                           key_.public_key.data());
  }
  if (verified != 0) return std::unexpected(std::string("firma del pacchetto non valida"));
  return {};
}

// Placeholders may occur several times or not at all; the values are inserted as they are, without
// escaping.
std::string endpoint_fill(std::string_view endpoint, const UpdaterSettings& s) {
  std::string out(endpoint);
  out = replace_all(std::move(out), "{{target}}", s.target);
  out = replace_all(std::move(out), "{{arch}}", s.arch);
  out = replace_all(std::move(out), "{{current_version}}", s.current_version);
  out = replace_all(std::move(out), "{{bundle_type}}", s.bundle_type);
  return out;
}

std::expected<Updater, std::string> Updater::build(UpdaterSettings settings, UpdaterRequest request) {
  // Checks the address with its placeholders filled in, as a value with a space, for example,
  // would spoil a good template.
  if (!https_url_valid(endpoint_fill(request.endpoint, settings)))
    return std::unexpected(std::string("indirizzo di aggiornamento non valido o non https"));
  for (const auto& [name, value] : request.headers) {
    if (!header_name_valid(name) || !header_value_valid(value))
      return std::unexpected(std::string("intestazione non valida: ") + (header_name_valid(name) ? name : "?"));
  }
  // A caller may bring its own rule, for instance to permit a return to an older version.
  if (!request.is_update) request.is_update = &version_is_newer;
  return Updater(std::move(settings), std::move(request));
}

std::string Updater::endpoint_url() const { return endpoint_fill(request_.endpoint, settings_); }

// An empty optional means there is no update, which is a success and not an error. The description
// is taken in steps, and strings are moved out of it after the last check that reads them.
std::expected<std::optional<ReleaseUpdate>, std::string> Updater::check() {
  HttpClient client(client_options(settings_, request_.timeout, settings_.max_release_bytes));
  HttpRequest req;
  req.url = endpoint_url();
  req.headers = request_.headers;
  req.headers.emplace_back("Accept", "application/json");
  auto response = client.send(req);
  if (!response) return std::unexpected(failure_text(response.error()));
  // 204 is the server's way of saying there is nothing new; apart from it, 200 alone is accepted.
  if (response->status == 204) return std::optional<ReleaseUpdate>{};
  if (response->status != 200) return std::unexpected("il server ha risposto " + std::to_string(response->status));
  auto fields = release_parse(response->body);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (!semver_parse(*fields->version)) return std::unexpected("versione non valida: " + *fields->version);
  // Comes before the checks of the address and signature, so a release that isn't wanted gives no
  // error for them.
  if (!request_.is_update(*fields->version, settings_.current_version)) return std::optional<ReleaseUpdate>{};
  if (!https_url_valid(*fields->url)) return std::unexpected(std::string("indirizzo del pacchetto non https"));
  // Parsed just to report an unreadable signature early; the text itself is kept and parsed again
  // at install.
  if (auto sig = minisign_signature_parse(*fields->signature); !sig) return std::unexpected(std::move(sig.error()));
  ReleaseUpdate update;
  update.version = std::move(*fields->version);
  update.notes = std::move(fields->notes);
  update.release_json = std::move(response->body);
  update.critical = fields->critical;
  update.url = std::move(*fields->url);
  update.signature = std::move(*fields->signature);
  update.headers = request_.headers;
  update.timeout = request_.timeout;
  update.settings = settings_;
  return std::optional<ReleaseUpdate>(std::move(update));
}

// The checks that need no network come first, so a bad key, signature, version or address fails
// before a file is made or a byte downloaded.
std::expected<void, std::string> update_download_and_install(const ReleaseUpdate& update) {
  const UpdaterSettings& s = update.settings;
  const auto key = minisign_key_parse(s.pubkey);
  if (!key) return std::unexpected(std::string("chiave pubblica non valida"));
  auto signature = minisign_signature_parse(update.signature);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Stops a validly signed package of another version from being passed off as this one. The
  // comment isn't proved yet at this point; verifier.finish does that before the file is
  // committed.
  if (!comment_names_version(signature->trusted_comment, update.version))
    return std::unexpected(std::string("la firma non indica la versione ") + update.version);
  if (!https_url_valid(update.url)) return std::unexpected(std::string("indirizzo del pacchetto non https"));
  if (s.install_path.empty()) return std::unexpected(std::string("programma da sostituire sconosciuto"));

  (void)update_temp_files_sweep(s.install_path.parent_path());
  // In a marked temporary folder beside the program, removed on every way out of here.
  auto made = core::TempFile::create(s.install_path);
  if (!made) return std::unexpected(std::string("file temporaneo non creato"));
  core::TempFile& file = *made;
  MinisignVerifier verifier(*key, std::move(*signature));
  bool write_failed = false;
  HttpClient client(client_options(s, update.timeout, s.max_package_bytes));
  HttpRequest req;
  req.url = update.url;
  req.headers = update.headers;
  req.headers.emplace_back("Accept", "application/octet-stream");
  // The verifier gets the same bytes as the file, in the same order, so the package needn't be
  // read back. Returning false asks the client to stop after a failed write.
  req.body_sink = [&](std::string_view bytes) {
    verifier.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!file.write(bytes)) write_failed = true;
    return !write_failed;
  };
  auto response = client.send(req);
  // Asked before the response, because a stopped transfer would otherwise be reported as a
  // download problem and hide the failed write.
  if (write_failed) return std::unexpected(std::string("scrittura del pacchetto non riuscita"));
  if (!response) return std::unexpected("download non riuscito: " + failure_text(response.error()));
  if (response->status < 200 || response->status > 299)
    return std::unexpected("download non riuscito: il server ha risposto " + std::to_string(response->status));
  // Must come before commit: up to here the installed program is untouched, and a package that
  // fails is dropped with its temporary file.
  if (auto ok = verifier.finish(); !ok) return std::unexpected(std::move(ok.error()));
  // Mode and content are settled on the temporary file before the rename, so the program doesn't
  // appear under its name without the execute bit or with data not yet on disk.
  if (::fchmod(file.fd(), 0755) != 0 || ::fsync(file.fd()) != 0)
    return std::unexpected(std::string("scrittura del pacchetto non riuscita"));
  // Renamed over the program, and the folder's entry flushed too.
  if (!file.commit()) return std::unexpected(std::string("sostituzione del programma non riuscita"));
  return {};
}

std::size_t update_temp_files_sweep(const std::filesystem::path& folder) { return core::temp_sweep(folder); }

// Uses its own short limits in place of those in base, and keeps the rest of base, including its
// setting for plain http on loopback.
bool send_installation_stat(const std::string& url, const HttpOptions& base) {
  HttpOptions o = base;
  o.user_agent = "Quorel-Vedu";
  o.connect_timeout_ms = 5'000;
  o.request_timeout_ms = 15'000;
  // 64 << 10 is 65536 bytes; the body isn't read here, only the status counts.
  o.max_body = 64u << 10;
  HttpClient client(std::move(o));
  HttpRequest req;
  req.method = "DELETE";
  req.url = url;
  const auto response = client.send(req);
  if (!response) return false;
  // A 400 counts as success alongside the 2xx range; other statuses and failed requests give
  // false.
  return (response->status >= 200 && response->status <= 299) || response->status == 400;
}

}  // namespace quorel::platform
