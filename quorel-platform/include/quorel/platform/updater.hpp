#pragma once
// The update facility on Linux. A release description comes as JSON over HTTPS from one endpoint;
// the package it names is the program file itself, signed with minisign. Installing downloads the
// package beside the running program, checks its signature against the configured public key,
// syncs it and renames it over the program: the new version runs from the next start.
//
// Release description (HTTP 200; 204 means no release for this computer):
//   {"version": "0.1.6", "notes": "...", "url": "https://...", "signature": "<base64 of the .minisig file>",
//    "critical": true}
// "notes" and "critical" are optional; other keys are ignored; a key given twice is refused.
// The signature's trusted comment must name the version it was signed for ("version:0.1.6"), so
// an old signed package cannot be served under a newer number.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sodium.h>

#include "quorel/platform/http_client.hpp"

namespace quorel::platform {

// ---- Semantic versions ----
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers
};

// "1.2.3", "1.2.3-beta.1", "1.2.3+build.5": numbers without leading zeros, identifiers of
// [0-9A-Za-z-], numeric pre-release identifiers without leading zeros. None for anything else.
std::optional<SemVer> semver_parse(std::string_view text);
// Major, minor, patch; then a pre-release sorts below none, identifiers in turn (numeric below
// alphanumeric, numbers by value, texts by bytes, a shorter list below a longer one); then build
// metadata the same way (none below some). Negative, zero or positive.
int semver_compare(const SemVer& a, const SemVer& b);
// Whether `remote` is strictly greater than `running`; false when either does not parse.
bool version_is_newer(std::string_view remote, std::string_view running);

// ---- minisign ----
struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// The public key from the configuration: the base64 text of a minisign public-key file, the file
// text itself, or its key line alone.
std::optional<MinisignKey> minisign_key_parse(std::string_view text);
// A signature file's text, or its base64 text.
std::expected<MinisignSignature, std::string> minisign_signature_parse(std::string_view text);

// Checks a signature over a message given in pieces. The key id must match, the trusted comment's
// signature must hold, and the signature over the message (or its digest) must hold.
class MinisignVerifier {
 public:
  MinisignVerifier(const MinisignKey& key, MinisignSignature signature);
  void update(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> finish();

 private:
  MinisignKey key_;
  MinisignSignature signature_;
  std::vector<std::uint8_t> message_;       // the legacy form signs the whole message
  crypto_generichash_state state_{};  // for the prehashed form
};

// ---- The updater ----
// What the facility takes from the application configuration and the running program.
struct UpdaterSettings {
  std::string pubkey;            // the configuration's public key
  std::string current_version;   // the running version
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "bin";
  std::filesystem::path install_path;  // the program file an update replaces
  std::uint64_t max_release_bytes = 1u << 20;
  std::uint64_t max_package_bytes = 512ull << 20;
  HttpOptions http;  // base client options; tests set a CA file here
};

// What one check is built with.
struct UpdaterRequest {
  std::string endpoint;  // may hold {{target}}, {{arch}}, {{current_version}}, {{bundle_type}}
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{30'000};
  // Whether a release version is an update for the running one.
  std::function<bool(std::string_view remote, std::string_view running)> is_update;
};

// A release found by a check: enough to download and install it later.
struct ReleaseUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string release_json;  // the description as received
  bool critical = false;     // the description's "critical" is the JSON value true
  std::string url;
  std::string signature;     // as in the description
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{30'000};
  UpdaterSettings settings;
};

class Updater {
 public:
  // Fails with the facility's text: an endpoint that is no https URL, a header name or value the
  // HTTP layer would not carry (control characters, a colon in a name).
  static std::expected<Updater, std::string> build(UpdaterSettings settings, UpdaterRequest request);

  // One request to the endpoint: the release when it is an update, none when there is nothing
  // newer; the failure's text otherwise.
  std::expected<std::optional<ReleaseUpdate>, std::string> check();

  // The endpoint with its placeholders filled.
  std::string endpoint_url() const;

 private:
  Updater(UpdaterSettings settings, UpdaterRequest request) : settings_(std::move(settings)), request_(std::move(request)) {}
  UpdaterSettings settings_;
  UpdaterRequest request_;
};

// Downloads the package beside the program file, verifies its signature, syncs it and renames it
// over the program. Nothing is left behind on a failure.
std::expected<void, std::string> update_download_and_install(const ReleaseUpdate& update);

// Removes the packages that a killed or failed download left beside the program: the marked
// temporary folders of quorel/core/temp_files.hpp that no download holds. Run at start (off the
// window's thread) and before each download; answers how many went.
std::size_t update_temp_files_sweep(const std::filesystem::path& folder);

// The endpoint text with the four placeholders replaced.
std::string endpoint_fill(std::string_view endpoint, const UpdaterSettings& settings);

// ---- Installation statistics ----
// DELETE to the address with the user agent "Quorel-Vedu", 5 s to connect and 15 s in all, no
// redirects: true for a 2xx or a 400 answer, false for anything else. `base` gives the test-only
// client options; its times and user agent are replaced.
bool send_installation_stat(const std::string& url, const HttpOptions& base = {});

}  // namespace quorel::platform
