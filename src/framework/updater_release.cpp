// What the update client reads of a release: versions, the manifest, the
// endpoint's address, and the minisign signature over the package.
#include <glib.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/files.h"
#include "framework/updater.h"
#include "framework/url.h"

namespace fw {

namespace {

// Three-way comparison giving -1, 0 or 1; cmp3(false, true) is -1.
int cmp3(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Every leading 'v' is dropped: "vv1.0.0" gives "1.0.0".
std::string_view drop_leading_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// Standard Base64 with padding, nothing else allowed.
std::optional<std::string> base64_strict(std::string_view text) {
  // No characters are ignored, and end must reach the text's end, so whitespace or trailing bytes
  // make the text fail.
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

constexpr const char* kBadEncoding = "Invalid encoding in minisign data";

struct MinisignSignature {
  std::string algorithm;  // "Ed" (over the file) or "ED" (over its BLAKE2b-512)
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Splits a minisign text into lines; a final newline ends the last line.
std::vector<std::string_view> text_lines(std::string_view text) {
  // A final newline adds no empty line, so "a\nb\n" gives a and b, while "a\n\nb" gives a, an
  // empty line and b; a carriage return before each newline is removed.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::variant<MinisignSignature, std::string> parse_signature(std::string_view text) {
  auto lines = text_lines(text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature; any lines after them are ignored.
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0) return std::string(kBadEncoding);
  constexpr std::string_view trusted = "trusted comment: ";
  if (lines[2].rfind(trusted, 0) != 0) return std::string(kBadEncoding);
  auto sig = base64_strict(lines[1]);
  auto global = base64_strict(lines[3]);
  // 74 bytes is the 2-byte algorithm tag, the 8-byte key id and the 64-byte Ed25519 signature; the
  // global signature is a bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::string(kBadEncoding);
  MinisignSignature s;
  s.algorithm = sig->substr(0, 2);
  if (s.algorithm != "Ed" && s.algorithm != "ED")
    return std::string("This signature algorithm is not supported by this implementation");
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(trusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Only the first two lines are read: the untrusted comment and the 42-byte key line.
std::variant<MinisignKey, std::string> parse_public_key(std::string_view text) {
  auto lines = text_lines(text);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return std::string(kBadEncoding);
  auto raw = base64_strict(lines[1]);
  if (!raw || raw->size() != 42) return std::string(kBadEncoding);
  if (raw->compare(0, 2, "Ed") != 0) return std::string("Unexpected signature algorithm");
  MinisignKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

std::string undecodable(std::string_view text) {
  return "failed to decode the signature `" + std::string(text) +
         "` as UTF-8 text: it must be the contents of the signature file written by the application's "
         "packaging tool";
}

// Reads two ASCII digits starting at `at`; out stays untouched when it returns false.
bool two_digits(std::string_view s, std::size_t at, int& out) {
  if (at + 2 > s.size() || !g_ascii_isdigit(s[at]) || !g_ascii_isdigit(s[at + 1])) return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// Reads the file open at `fd` from its start, piece by piece, into `take`.
// An error text when reading fails.
template <typename Take>
std::optional<std::string> read_pieces(int fd, Take&& take) {
  // pread from offset 0 reads the file from its start whatever the descriptor's position, such as
  // the end that download's writes left it at.
  std::vector<unsigned char> piece(256u << 10);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return std::nullopt;
    take(piece.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

// Ed25519 (the legacy algorithm signs the release itself, not its hash)
// over a message read piece by piece. The equation and the checks are
// libsodium's own verification: S below the group order, R and A valid
// points of small order none, and R == [S]B - [k]A with
// k = SHA-512(R || A || message) mod L; only the message is hashed as it
// arrives instead of being held whole.
class Ed25519Stream {
 public:
  // The hash begins with R, the signature's first 32 bytes, and the key A, so update only has to
  // append the message bytes in order.
  Ed25519Stream(const std::array<unsigned char, 64>& signature, const std::array<unsigned char, 32>& key)
      : signature_(signature), key_(key) {
    crypto_hash_sha512_init(&hash_);
    crypto_hash_sha512_update(&hash_, signature_.data(), 32);
    crypto_hash_sha512_update(&hash_, key_.data(), key_.size());
  }
  void update(const unsigned char* data, std::size_t size) { crypto_hash_sha512_update(&hash_, data, size); }
  // verify finalizes the hash, so a stream checks its one message once.
  bool verify() {
    const unsigned char* r = signature_.data();
    const unsigned char* s = signature_.data() + 32;
    unsigned char wide[64] = {}, reduced[32];
    // S is widened to 64 bytes and reduced mod L; if the result differs from S, S was not below L
    // and the signature is refused.
    std::memcpy(wide, s, 32);
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    if (sodium_memcmp(reduced, s, 32) != 0) return false;
    // crypto_core_ed25519_is_valid_point refuses encodings that are not on the curve, not in the
    // main subgroup, or of small order.
    if (!crypto_core_ed25519_is_valid_point(r) || !crypto_core_ed25519_is_valid_point(key_.data())) return false;
    unsigned char digest[64], k[32];
    crypto_hash_sha512_final(&hash_, digest);
    crypto_core_ed25519_scalar_reduce(k, digest);
    unsigned char sb[32], ka[32], expected_r[32];
    // Computes [S]B - [k]A without clamping either scalar; a nonzero return from any of these
    // libsodium calls fails the check.
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0 || crypto_scalarmult_ed25519_noclamp(ka, k, key_.data()) != 0 ||
        crypto_core_ed25519_sub(expected_r, sb, ka) != 0)
      return false;
    return sodium_memcmp(expected_r, r, 32) == 0;
  }

 private:
  std::array<unsigned char, 64> signature_;
  std::array<unsigned char, 32> key_;
  crypto_hash_sha512_state hash_;
};

}  // namespace

// 1.0.0 against 1.0.0+1: precedence ties, only b has build metadata, so cmp3(false, true) = -1;
// with neither having any, cmp3(false, false) = 0.
int compare_with_build(const Version& a, const Version& b) {
  if (int c = compare(a, b)) return c;
  if (a.build.empty() || b.build.empty()) return cmp3(!a.build.empty(), !b.build.empty());
  return compare_identifiers(a.build, b.build);
}

std::optional<Version> parse_release_version(std::string_view text) { return Version::parse(drop_leading_v(text)); }

bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset
  if (s.size() < 20) return false;
  // 20 characters is the shortest form: 19 for the date and time plus a 'Z'.
  for (std::size_t i = 0; i < 4; ++i)
    if (!g_ascii_isdigit(s[i])) return false;
  // The year needs no range check, since four digits already keep it from 0 to 9999.
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  int month, day, hour, minute, second;
  if (s[4] != '-' || !two_digits(s, 5, month) || s[7] != '-' || !two_digits(s, 8, day)) return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  if (!two_digits(s, 11, hour) || s[13] != ':' || !two_digits(s, 14, minute) || s[16] != ':' ||
      !two_digits(s, 17, second))
    return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // second may be 60 so that a leap second is accepted.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && g_ascii_isdigit(s[i])) ++i;
    if (i == start) return false;
  }
  // After the time and any fraction, the text must end in exactly 'Z' or 'z', or in a sign with an
  // hh:mm offset of six characters.
  if (i == s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int oh, om;
  return i + 6 == s.size() && two_digits(s, i + 1, oh) && s[i + 3] == ':' && two_digits(s, i + 4, om) && oh <= 23 &&
         om <= 59;
}

bool is_url(std::string_view text) { return url::parse(text).has_value(); }

// Checks fields in a fixed order, version first, and returns the first problem found, most
// prefixed with "invalid updater response: ".
std::variant<Manifest, std::string> read_manifest(const Json& v) {
  auto invalid = [](const std::string& why) { return std::string("invalid updater response: ") + why; };
  if (!v.is_object()) return invalid("not a JSON object");
  // An optional text: absent and null are alike.
  auto text_field = [&](const char* key) -> std::variant<std::optional<std::string>, std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return invalid(std::string("the `") + key + "` field is not a text");
    return std::optional<std::string>(it->get<std::string>());
  };
  Manifest m;
  // raw keeps the whole object, unknown fields included, and later becomes
  // OfferedRelease::manifest.
  m.raw = v;
  // The version, under either of two names, never both.
  bool has_version = v.contains("version"), has_name = v.contains("name");
  // Exactly one of the two keys may be present.
  if (has_version && has_name) return invalid("both `version` and `name` are given");
  if (!has_version && !has_name) return std::string("the `version` field was not set on the updater response");
  const Json& ver = has_version ? v["version"] : v["name"];
  if (!ver.is_string()) return invalid("the version is not a text");
  auto parsed = parse_release_version(ver.get<std::string>());
  if (!parsed) return invalid("the version is not a semantic version");
  m.version = *parsed;

  auto notes = text_field("notes");
  if (auto* e = std::get_if<std::string>(&notes)) return *e;
  m.notes = std::get<0>(notes);
  auto date = text_field("pub_date");
  if (auto* e = std::get_if<std::string>(&date)) return *e;
  m.pub_date = std::get<0>(date);
  if (m.pub_date && !is_rfc3339(*m.pub_date)) return invalid("the `pub_date` field is not an RFC 3339 date-time");

  // The top-level url and signature serve only a manifest without
  // platforms; next to platforms they are not read at all.
  auto pl = v.find("platforms");
  // A null platforms field counts as missing, so the top-level url and signature are read instead.
  if (pl != v.end() && !pl->is_null()) {
    if (!pl->is_object()) return invalid("the `platforms` field is not an object");
    std::map<std::string, PlatformEntry> platforms;
    // Every entry is checked, even ones choose_platform will never pick, so one bad entry rejects
    // the whole manifest.
    for (auto it = pl->begin(); it != pl->end(); ++it) {
      const Json& e = it.value();
      if (!e.is_object()) return invalid("the platform `" + it.key() + "` is not an object");
      auto u = e.find("url"), s = e.find("signature");
      if (u == e.end() || !u->is_string()) return invalid("the platform `" + it.key() + "` has no `url` text");
      if (s == e.end() || !s->is_string()) return invalid("the platform `" + it.key() + "` has no `signature` text");
      if (!is_url(u->get<std::string>())) return invalid("the platform `" + it.key() + "` has an invalid `url`");
      platforms[it.key()] = PlatformEntry{u->get<std::string>(), s->get<std::string>()};
    }
    m.platforms = std::move(platforms);
  } else {
    auto url = text_field("url");
    if (auto* e = std::get_if<std::string>(&url)) return *e;
    auto sig = text_field("signature");
    if (auto* e = std::get_if<std::string>(&sig)) return *e;
    // Type errors come before missing fields: a url that is a number fails as not a text even when
    // signature is also absent.
    if (!std::get<0>(url)) return std::string("the `url` field was not set on the updater response");
    if (!std::get<0>(sig)) return std::string("the `signature` field was not set on the updater response");
    if (!is_url(*std::get<0>(url))) return invalid("the `url` field is not a valid address");
    m.generic = PlatformEntry{*std::get<0>(url), *std::get<0>(sig)};
  }
  return m;
}

std::vector<std::string> platform_keys(std::string_view kind_name) {
  std::vector<std::string> keys;
  // Kind "deb" gives linux-x86_64-deb, then linux-x86_64; "unknown" or an empty kind gives only
  // linux-x86_64.
  if (kind_name != "unknown" && !kind_name.empty()) keys.push_back("linux-x86_64-" + std::string(kind_name));
  keys.emplace_back("linux-x86_64");
  return keys;
}

std::optional<PlatformEntry> choose_platform(const Manifest& m, std::string_view kind_name) {
  // Without platforms the top-level entry serves every kind; read_manifest always sets it in that
  // case.
  if (!m.platforms) return m.generic;
  for (const auto& key : platform_keys(kind_name)) {
    auto it = m.platforms->find(key);
    if (it != m.platforms->end()) return it->second;
  }
  return std::nullopt;
}

// Control bytes, DEL, '+' and non-ASCII bytes of the version are percent-encoded, so "1.0.0+b1"
// becomes "1.0.0%2Bb1"; other characters such as '/' or '?' pass unchanged.
std::string fill_endpoint(std::string address, std::string_view current_version, std::string_view kind_name) {
  std::string version;
  for (unsigned char c : current_version) {
    if (c < 0x20 || c == 0x7f || c == '+' || c >= 0x80) {
      static const char hex[] = "0123456789ABCDEF";
      version += '%';
      version += hex[c >> 4];
      version += hex[c & 15];
    } else {
      version += static_cast<char>(c);
    }
  }
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", version}, {"target", "linux"}, {"arch", "x86_64"}, {"bundle_type", std::string(kind_name)}};
  auto replace_all = [&address](const std::string& from, const std::string& to) {
    // The search resumes after the inserted value, so a value that itself contains the placeholder
    // is not filled in again.
    for (std::size_t at = address.find(from); at != std::string::npos; at = address.find(from, at + to.size()))
      address.replace(at, from.size(), to);
  };
  // Placeholders whose braces are percent-encoded are filled first, then the literal "{{name}}"
  // forms.
  for (const auto& [name, value] : values) replace_all("%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all("{{" + std::string(name) + "}}", value);
  return address;
}

std::optional<std::string> verify_release_file(int fd, std::string_view signature, std::string_view pubkey,
                                               std::string_view version, bool require_signed_version) {
  // sodium_init may be called many times; only a negative result means libsodium could not start.
  if (sodium_init() < 0) return std::string("the signature library could not start");
  auto key_text = base64_strict(pubkey);
  if (!key_text) return std::string("Invalid Base64 text in the public key");
  // Both decoded texts must be valid UTF-8 before they are parsed; the error text quotes the
  // Base64 text as it was given.
  if (!g_utf8_validate(key_text->data(), static_cast<gssize>(key_text->size()), nullptr))
    return undecodable(pubkey);
  auto sig_text = base64_strict(signature);
  if (!sig_text) return std::string("Invalid Base64 text in the signature");
  if (!g_utf8_validate(sig_text->data(), static_cast<gssize>(sig_text->size()), nullptr))
    return undecodable(signature);

  auto key = parse_public_key(*key_text);
  if (auto* e = std::get_if<std::string>(&key)) return *e;
  auto sig = parse_signature(*sig_text);
  if (auto* e = std::get_if<std::string>(&sig)) return *e;
  const auto& k = std::get<MinisignKey>(key);
  const auto& s = std::get<MinisignSignature>(sig);
  // The signature's key id must equal the configured key's, so a signature made with another key
  // is refused before the file is read.
  if (k.key_id != s.key_id) return std::string("The signature was created with a different key than the one provided");

  bool valid;
  // "ED": the file is hashed with unkeyed BLAKE2b at its 64-byte maximum output, and the signature
  // covers that digest.
  if (s.algorithm == "ED") {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    if (auto e = read_pieces(fd, [&](const unsigned char* p, std::size_t n) { crypto_generichash_update(&state, p, n); }))
      return e;
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    valid = crypto_sign_verify_detached(s.signature.data(), hash, sizeof hash, k.key.data()) == 0;
  } else {
    // "Ed": the whole file is the signed message, streamed through Ed25519Stream.
    Ed25519Stream stream(s.signature, k.key);
    if (auto e = read_pieces(fd, [&](const unsigned char* p, std::size_t n) { stream.update(p, n); })) return e;
    valid = stream.verify();
  }
  if (!valid) return std::string("The signature verification failed");
  // The trusted comment is believed only once its own signature holds.
  std::string global(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  // The global signature covers the 64-byte file signature followed by the trusted comment, tying
  // the comment to this signature.
  global += s.trusted_comment;
  if (crypto_sign_verify_detached(s.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), k.key.data()) != 0)
    return std::string("The signature verification failed");

  std::optional<std::string_view> signed_version;
  std::string_view rest = s.trusted_comment;
  // Fields are separated by tabs and the first one starting with "version:" wins:
  // "file:app\tversion:1.2.0" yields "1.2.0".
  for (;;) {
    auto tab = rest.find('\t');
    auto field = rest.substr(0, tab);
    if (field.rfind("version:", 0) == 0) {
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest = rest.substr(tab + 1);
  }
  if (!signed_version) {
    if (!require_signed_version) return std::nullopt;
    return std::string(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  }
  auto a = parse_release_version(*signed_version), b = parse_release_version(version);
  // When both sides parse as versions they compare as versions, so "v1.2.0" matches "1.2.0";
  // otherwise the two texts must be identical.
  bool same = (a && b) ? (*a == *b) : (*signed_version == version);
  if (!same)
    return "The update was signed for version " + std::string(*signed_version) +
           " but the update endpoint announced version " + std::string(version) +
           ". The endpoint response may have been tampered with to force installing a different release.";
  return std::nullopt;
}

}  // namespace fw
