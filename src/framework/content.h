// Built-in content: the read-only table of embedded files and the resolver
// that answers a window's requests for the app-content origin from it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw {

// The app-content scheme: built-in pages live under "app://localhost/".
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "app://localhost";      // as a page's Origin header
inline constexpr std::string_view kAppOriginUrl = "app://localhost/";  // as a base address
// The framework's own local host name, under which other platforms' web
// views serve the same pages over http and https.
inline constexpr std::string_view kAppLocalHost = "webframework.localhost";
// The three forms of the app's own page origin, as a page's Origin header.
inline constexpr std::string_view kAppPageOrigins[] = {
    kAppOrigin, "http://webframework.localhost", "https://webframework.localhost"};

// Marker texts that the asset build step writes as `nonce` attribute values
// into HTML pages and that the resolver replaces by fresh nonces per answer.
// They are chosen so that they cannot occur in real content.
inline constexpr std::string_view kStyleNoncePlaceholder = "__FW_STYLE_NONCE_8f3a1c__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__FW_SCRIPT_NONCE_8f3a1c__";

enum class HashKind { Script, Style };

// One content-policy hash source, e.g. "'sha256-...'" (53 characters).
struct CspHash {
  HashKind kind;
  std::string_view text;
};

// Read-only map from absolute path ("/index.html") to a file's bytes.
class EmbeddedAssets {
 public:
  virtual ~EmbeddedAssets() = default;
  // The plain bytes of the file stored under exactly `key`, or nothing when
  // there is no such key or its stored stream does not decode.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Appends the policy hashes that go with a found key: every script hash of
  // the table, then the key's own inline-script hashes.
  virtual void hashes(std::string_view key, std::vector<CspHash>& out) const = 0;
  // The plain size of the file stored under exactly `key`, when it is known
  // without decoding the file; nothing otherwise.
  virtual std::optional<std::size_t> plain_size(std::string_view /*key*/) const { return std::nullopt; }
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

// Serves built-in content with a fixed path fallback, content types by
// signature then extension, and for pages a content security policy made
// of the configured policy, the table's hashes and fresh nonces.
class ContentResolver {
 public:
  // `csp` is the configured policy; when `extend_policy` is false it is sent
  // unchanged and the page keeps its placeholders replaced by nothing. An
  // empty policy sends no policy header at all.
  ContentResolver(std::shared_ptr<const EmbeddedAssets> assets, std::string csp, bool extend_policy = true);

  // `url` is the full request address; `origin` is the requesting window's
  // origin, sent back as Access-Control-Allow-Origin.
  HttpAnswer answer(std::string_view url, std::string_view origin) const;

  // The plain size of the file that `answer` sends for `url`, when the
  // assets know it without decoding; nothing otherwise.
  std::optional<std::size_t> plain_size(std::string_view url) const;

  const EmbeddedAssets& assets() const { return *assets_; }

 private:
  // One directive of the configured policy: its name and its sources.
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };

  std::string page_policy(std::string& page, std::string_view key) const;

  std::shared_ptr<const EmbeddedAssets> assets_;
  std::string csp_;
  bool modify_csp_;
  std::vector<Directive> directives_;  // `csp_` split once at construction
};

// Helpers shared with the asset build step and tests.
// Content type of `body` served for `path`: by signature, then by extension.
std::string mime_for(std::string_view path, std::string_view body);
// Decodes %XX escapes (others stay as written); invalid UTF-8 in the result
// becomes U+FFFD.
std::string percent_decode_lossy(std::string_view s);
// The plain bytes of one complete Brotli stream, or nothing when the stream is
// corrupt, cut short or followed by other bytes.
std::optional<std::string> brotli_decompress(std::string_view stream);
// The same for a stream whose plain size is known: decodes into one buffer of
// exactly `plain_size` bytes, and a stream that decodes to any other size
// counts as corrupt.
std::optional<std::string> brotli_decompress(std::string_view stream, std::size_t plain_size);

}  // namespace fw
