// The updater component: where to ask for a newer release, the public key
// that every downloaded release must be signed with, and the update client
// that checks, downloads, verifies and installs releases.
//
// The update client speaks to two peers: the update endpoint, which answers
// with a JSON manifest (or 204 when nothing is offered), and the server that
// the manifest names for the release package. Every package is verified
// against a minisign signature before it is kept or installed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/app.h"

namespace fw {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;                      // as configured: Base64 of a minisign public-key file
  std::array<std::uint8_t, 8> key_id{};    // from the key line
  std::array<std::uint8_t, 32> public_key{};
  bool require_signed_version = false;
};

// Reads the "updater" settings; an error text when they are not of the form
// {"endpoints": [text, ...], "pubkey": text, "requireSignedVersion": bool?}
// or the key is not a minisign Ed25519 public key.
std::variant<UpdaterSettings, std::string> parse_updater_settings(const Json& settings);

class Updater : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  // Manages the parsed UpdaterSettings; malformed settings fail the build.
  std::optional<std::string> initialize(AppHandle& app, const Json& settings) override;
};

// ---------------------------------------------------------------------------
// Versions, manifests, addresses

// Precedence of semantic versions; where that ties, build metadata decides:
// a version without it ranks below one with it, two build texts compare
// identifier by identifier like pre-release texts.
int compare_with_build(const Version& a, const Version& b);

// A version as a manifest or a signature writes it: leading "v" characters
// dropped, the rest a semantic version.
std::optional<Version> parse_release_version(std::string_view text);

// Whether `text` is an RFC 3339 date-time ('2026-12-01T10:00:00Z',
// '2026-12-01T10:00:00.5+01:00').
bool is_rfc3339(std::string_view text);

// Whether `text` parses as an absolute URL.
bool is_url(std::string_view text);

struct PlatformEntry {
  std::string url;
  std::string signature;
  friend bool operator==(const PlatformEntry&, const PlatformEntry&) = default;
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> generic;  // the top-level url and signature, without platforms
  Json raw;
};

// Reads an update manifest; an error text when it is not a valid one.
std::variant<Manifest, std::string> read_manifest(const Json& value);

// The platform keys tried for a package kind, in order: the long key only
// when the kind is known ("unknown" is not).
std::vector<std::string> platform_keys(std::string_view kind_name);

// The entry for this copy: the first platform key present, or the top-level
// url and signature of a manifest without platforms.
std::optional<PlatformEntry> choose_platform(const Manifest& manifest, std::string_view kind_name);

// The endpoint's address with its placeholders filled in.
std::string fill_endpoint(std::string address, std::string_view current_version, std::string_view kind_name);

// ---------------------------------------------------------------------------
// Verification

// Verifies the release file open at `fd` against a release signature
// (Base64 of a minisign signature file) and the configured public key
// (Base64 of a minisign public-key file). The file is read from its start
// in pieces, for the pre-hashed and the legacy algorithm alike, so a
// release is never held in memory. The trusted comment's signature is
// checked before its "version:" field is read. Nothing on success, else the
// error text.
std::optional<std::string> verify_release_file(int fd, std::string_view signature, std::string_view pubkey,
                                               std::string_view version, bool require_signed_version);

// ---------------------------------------------------------------------------
// The private update folder

// Opens the folder that release packages are downloaded into, making it
// (mode 0700) when it is missing: a private folder of this user
// (`open_private_folder`). Its descriptor, or the error text.
std::variant<int, std::string> open_update_folder(const std::string& path);

// Deletes the partly downloaded releases that a process cut off while
// downloading left in `folder`. Run before any download of this process
// has begun.
void remove_partial_downloads(const std::string& folder);

// ---------------------------------------------------------------------------
// The update client

// An HTTP status's standard reason phrase, empty when it has none.
std::string_view reason_phrase(long status);

struct UpdateClientOptions {
  UpdaterSettings settings;
  std::string current_version;
  std::string kind_name = "unknown";  // "deb", "rpm", "appimage", "msi", "nsis" or "unknown"
  std::optional<std::chrono::milliseconds> timeout;  // whole request, when set
  std::string ca_file;                 // trusted roots instead of the system's, when set
  std::uint64_t max_manifest = 1u << 20;
  std::uint64_t max_release = std::uint64_t{1} << 30;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  // A request that receives nothing for this long fails.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
};

// A release newer than the running version, as the check found it.
struct OfferedRelease {
  std::string version;  // canonical, without leading "v"
  std::string current_version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Json manifest;
};

struct NothingOffered {};
struct UpdateError {
  std::string text;
};

using CheckResult = std::variant<NothingOffered, OfferedRelease, UpdateError>;
// The path of the downloaded and verified release file, or the error.
using DownloadResult = std::variant<std::string, UpdateError>;

// Where an install puts the release.
struct InstallTarget {
  std::string exe;           // the running executable's path
  std::optional<std::string> appimage;  // the APPIMAGE variable
  std::string temp_dir;      // the system temporary folder
};

class UpdateClient {
 public:
  // Fails (an error text) when no endpoint is configured.
  static std::variant<UpdateClient, std::string> build(UpdateClientOptions options);

  // Asks the endpoints in order for a newer release.
  CheckResult check() const;
  // Streams the release package into a new file in the private `folder`
  // (created 0600, never through a link), then verifies it from that file.
  // A download or verification that fails leaves no file behind.
  DownloadResult download(const OfferedRelease& release, const std::string& folder) const;
  // Installs the release file at `file`, which the step takes over: it is
  // first moved to its install name in the same folder ("update.deb",
  // "update.rpm" or "update.AppImage"), so that it no longer stands at the
  // name it was given, verified again, then installed for this copy's
  // package kind: .deb and .rpm through the system's package tool under
  // pkexec, every other kind by replacing the AppImage this copy runs from.
  // The file is deleted when the step ends, whatever the outcome.
  std::optional<std::string> install(const OfferedRelease& release, const std::string& file,
                                     const InstallTarget& target) const;

  const UpdateClientOptions& options() const { return options_; }

 private:
  explicit UpdateClient(UpdateClientOptions o) : options_(std::move(o)) {}
  UpdateClientOptions options_;
};

}  // namespace fw
