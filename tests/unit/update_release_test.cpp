// What the update client reads of a release: version order, manifests,
// platform keys, the endpoint's placeholders, the package-kind marker, and
// minisign verification against keys and signatures made by the real tool.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "config/package_kind.h"
#include "config/peers.h"
#include "framework/strict_json.h"
#include "framework/updater.h"
#include "support/release_keys.h"
#include "support/subprocess.h"
#include "support/version_order.h"

namespace {

using testsupport::ReleaseKey;

TEST(UpdateRelease, VersionOrder) {
  for (const auto& r : testsupport::kVersionOrder) {
    auto x = fw::parse_release_version(r.a), y = fw::parse_release_version(r.b);
    if (r.shell) {
      EXPECT_TRUE(x && y) << r.a << " " << r.b;
      if (x && y) {
        EXPECT_EQ(fw::compare_with_build(*x, *y), *r.shell) << r.a << " vs " << r.b;
      }
    } else {
      EXPECT_FALSE(x) << r.a;
      EXPECT_TRUE(y) << r.b;
    }
  }
  // A leading "v" is accepted on parse and dropped on output, so "v0.9.0" prints as "0.9.0".
  EXPECT_EQ(fw::parse_release_version("v0.9.0")->to_string(), "0.9.0");
}

TEST(UpdateRelease, Rfc3339Dates) {
  // Accepted forms include lower-case t and z, fractional seconds with an offset, and second 60 on
  // a leap day with a negative half-hour offset.
  for (const char* good : {"2026-12-01T10:00:00Z", "2026-12-01t10:00:00z", "2026-12-01T10:00:00.123+01:00",
                           "2024-02-29T23:59:60-08:30"})
    EXPECT_TRUE(fw::is_rfc3339(good)) << good;
  // Refused forms: a date alone, a blank in place of T, no zone, Feb 29 in the non-leap year 2025,
  // month 13, hour 24, a dot with no fraction digits, an offset without a colon, and free text.
  for (const char* bad : {"2026-12-01", "2026-12-01 10:00:00Z", "2026-12-01T10:00:00", "2025-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-12-01T24:00:00Z", "2026-12-01T10:00:00.Z",
                          "2026-12-01T10:00:00+0100", "yesterday"})
    EXPECT_FALSE(fw::is_rfc3339(bad)) << bad;
}

// Parses with the strict JSON reader first, so a repeated key throws before read_manifest sees the
// object. Otherwise it returns either the manifest or read_manifest's error text.
std::variant<fw::Manifest, std::string> manifest(const std::string& text) {
  return fw::read_manifest(fw::json::parse_strict(text));
}

TEST(UpdateRelease, Manifests) {
  struct Row {
    const char* json;
    const char* error;  // nullptr: valid
  };
  // A null error means the row must parse. An empty error means it must fail with any text, and a
  // non-empty one must match exactly. Unknown keys such as "extra" are ignored, and an empty
  // platforms map is enough for a valid manifest.
  const Row rows[] = {
      {R"({"version":"0.9.0","url":"https://r.test/a","signature":"s"})", nullptr},
      {R"({"name":"v0.9.0","url":"https://r.test/a","signature":"s","notes":null,"pub_date":null})", nullptr},
      {R"({"version":"0.9.0","pub_date":"2026-12-01T10:00:00Z","notes":"n","platforms":{"linux-x86_64":{"url":"https://r.test/a","signature":"s"}}})",
       nullptr},
      {R"({"version":"0.9.0","platforms":{},"extra":[1,2]})", nullptr},
      {R"({"version":"0.9.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.9.0","url":"https://r.test/a"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"0.9.0","name":"0.9.0","url":"https://r.test/a","signature":"s"})", ""},
      {R"({"url":"https://r.test/a","signature":"s"})", ""},
      {R"({"version":"0.9","url":"https://r.test/a","signature":"s"})", ""},
      {R"({"version":9,"url":"https://r.test/a","signature":"s"})", ""},
      {R"({"version":"0.9.0","url":"not a url","signature":"s"})", ""},
      {R"({"version":"0.9.0","url":"https://r.test/a","signature":"s","pub_date":"2026-12-01"})", ""},
      {R"({"version":"0.9.0","url":"https://r.test/a","signature":"s","notes":3})", ""},
      {R"({"version":"0.9.0","platforms":{"linux-x86_64":{"url":"https://r.test/a"}}})", ""},
      {R"({"version":"0.9.0","platforms":{"linux-x86_64":{"url":"nope","signature":"s"}}})", ""},
      {R"({"version":"0.9.0","platforms":[]})", ""},
      // Next to platforms the top-level url and signature are not read.
      {R"({"version":"0.9.0","url":null,"signature":null,"platforms":{"linux-x86_64":{"url":"https://r.test/a","signature":"s"}}})",
       nullptr},
      {R"({"version":"0.9.0","url":"not a url","signature":7,"platforms":{}})", nullptr},
      // Without platforms a null is a value not set, another type is wrong.
      {R"({"version":"0.9.0","url":null,"signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.9.0","url":null,"signature":"s","platforms":null})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.9.0","url":"https://r.test/a","signature":null})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.9.0","url":7,"signature":"s"})", "invalid updater response: the `url` field is not a text"},
      {R"(["0.9.0"])", ""},
  };
  for (const auto& r : rows) {
    auto m = manifest(r.json);
    if (!r.error) {
      // The streamed message is only evaluated when the expectation fails, so
      // std::get<std::string> is reached only when m really holds the error text.
      EXPECT_TRUE(std::holds_alternative<fw::Manifest>(m)) << r.json << ": " << std::get<std::string>(m);
    } else {
      // ASSERT ends the test on a Manifest, so the std::get below never meets the wrong
      // alternative.
      ASSERT_TRUE(std::holds_alternative<std::string>(m)) << r.json;
      if (*r.error) {
        EXPECT_EQ(std::get<std::string>(m), r.error);
      }
    }
  }
  // A key given twice is refused by the reader itself.
  EXPECT_THROW(manifest(R"({"version":"0.9.0","version":"1.0.0","url":"https://r.test/a","signature":"s"})"),
               fw::json::StrictError);
  // Duplicate keys are refused at any depth, here inside one platform entry.
  EXPECT_THROW(
      manifest(R"({"version":"0.9.0","platforms":{"linux-x86_64":{"url":"https://a/","url":"https://b/","signature":"s"}}})"),
      fw::json::StrictError);
}

TEST(UpdateRelease, PlatformKeyPerPackageKind) {
  // With both a deb-specific and a generic entry, only kind "deb" takes the specific URL, while
  // appimage, rpm and unknown fall back to linux-x86_64.
  auto m = std::get<fw::Manifest>(manifest(R"({"version":"0.9.0","platforms":{
      "linux-x86_64-deb":{"url":"https://r.test/deb","signature":"d"},
      "linux-x86_64":{"url":"https://r.test/any","signature":"a"}}})"));
  struct Row {
    const char* kind;
    const char* url;
  };
  for (const Row& r : {Row{"deb", "https://r.test/deb"}, Row{"appimage", "https://r.test/any"},
                       Row{"rpm", "https://r.test/any"}, Row{"unknown", "https://r.test/any"}}) {
    auto e = fw::choose_platform(m, r.kind);
    ASSERT_TRUE(e) << r.kind;
    EXPECT_EQ(e->url, r.url) << r.kind;
  }
  // A kind-specific key is never borrowed by another kind: with only the deb entry, appimage and
  // unknown get no entry at all.
  auto deb_only = std::get<fw::Manifest>(
      manifest(R"({"version":"0.9.0","platforms":{"linux-x86_64-deb":{"url":"https://r.test/deb","signature":"d"}}})"));
  EXPECT_FALSE(fw::choose_platform(deb_only, "appimage"));
  EXPECT_FALSE(fw::choose_platform(deb_only, "unknown"));
  // A flat manifest with no platforms map serves any kind from its top-level url.
  auto generic = std::get<fw::Manifest>(manifest(R"({"version":"0.9.0","url":"https://r.test/g","signature":"g"})"));
  EXPECT_EQ(fw::choose_platform(generic, "rpm")->url, "https://r.test/g");
  // Candidate keys come in lookup order, kind-specific first and then generic. "unknown" has only
  // the generic key.
  EXPECT_EQ(fw::platform_keys("unknown"), std::vector<std::string>{"linux-x86_64"});
  EXPECT_EQ(fw::platform_keys("appimage"), (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
}

TEST(UpdateRelease, EndpointPlaceholders) {
  struct Row {
    const char* address;
    const char* version;
    const char* kind;
    const char* expected;
  };
  // Row 1 maps {{target}}-{{arch}} to linux-x86_64. Row 2 percent-encodes the "+" of the version
  // as %2B. Row 3 shows percent-encoded braces are still found as placeholders, and the version's
  // control and UTF-8 bytes become upper-case escapes %01 and %C3%A9. Row 4 replaces a repeated
  // placeholder twice and leaves the unknown {{nothing}} as written.
  const Row rows[] = {
      {"https://u.test/desktop-update/{{target}}-{{arch}}.json", "0.8.0", "appimage",
       "https://u.test/desktop-update/linux-x86_64.json"},
      {"https://u.test/{{bundle_type}}/{{current_version}}", "0.8.0+build.1", "deb", "https://u.test/deb/0.8.0%2Bbuild.1"},
      {"https://u.test/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D?k={{bundle_type}}", "1.0.0-\x01\xc3\xa9", "unknown",
       "https://u.test/linux/1.0.0-%01%C3%A9?k=unknown"},
      {"https://u.test/{{arch}}/{{arch}}/{{nothing}}", "0.8.0", "rpm", "https://u.test/x86_64/x86_64/{{nothing}}"},
  };
  for (const auto& r : rows) EXPECT_EQ(fw::fill_endpoint(r.address, r.version, r.kind), r.expected) << r.address;
}

TEST(UpdateRelease, PackageKindMarker) {
  const std::string prefix = "KESTRUNE-PACKAGE-KIND-IS";
  // The marker is this 24-byte prefix followed by a three-byte kind code, and the check pins that
  // prefix length.
  ASSERT_EQ(prefix.size(), 24u);
  struct Row {
    std::string marker;
    const char* name;
  };
  // Only the exact upper-case codes map to names: APP gives appimage and NSS gives nsis. "___", a
  // fourth letter, lower case or a changed prefix all give "unknown".
  const Row rows[] = {{prefix + "DEB", "deb"},      {prefix + "RPM", "rpm"},  {prefix + "APP", "appimage"},
                      {prefix + "MSI", "msi"},      {prefix + "NSS", "nsis"}, {prefix + "___", "unknown"},
                      {prefix + "DEBX", "unknown"}, {prefix + "deb", "unknown"},
                      {"KESTRUNE-PACKAGE-KIND-ISDEB" + std::string(), "deb"},
                      {"XESTRUNE-PACKAGE-KIND-ISDEB", "unknown"}};
  for (const auto& r : rows) EXPECT_EQ(kestrune::config::package_kind_name(r.marker), r.name) << r.marker;
  // The program as built carries no kind.
  EXPECT_EQ(kestrune::config::package_marker(), prefix + "___");
  EXPECT_FALSE(kestrune::config::installed_from_deb());
}

// Searches the built executable's raw bytes. Finding the built-in key and endpoint text shows they
// are compiled in, and not finding the two variable names shows no environment lookup for them is
// present.
TEST(UpdateRelease, ShippedProgramCarriesTheBuiltInKeyAndEndpoint) {
  // The shipped program holds the configured release key and endpoint, and
  // no way to replace them from the environment.
  const std::string exe = testsupport::read_file(KESTRUNE_EXE);
  const auto& shipped = kestrune::config::builtin_peers();
  EXPECT_NE(exe.find(shipped.update_pubkey), std::string::npos);
  EXPECT_NE(exe.find(shipped.update_endpoint), std::string::npos);
  EXPECT_EQ(exe.find("KESTRUNE_TEST_UPDATE_PUBKEY"), std::string::npos);
  EXPECT_EQ(exe.find("KESTRUNE_TEST_UPDATE_ENDPOINT"), std::string::npos);
  // The configured key text is pinned at 152 characters.
  EXPECT_EQ(shipped.update_pubkey.size(), 152u);
  // The same values must also pass parse_updater_settings, so the shipped pair is one the updater
  // accepts.
  fw::Json settings{{"endpoints", {shipped.update_endpoint}}, {"pubkey", shipped.update_pubkey}};
  EXPECT_TRUE(std::holds_alternative<fw::UpdaterSettings>(fw::parse_updater_settings(settings)));
}

TEST(UpdateRelease, PackagingScriptPatchesTheMarker) {
  testsupport::TempDir dir;
  const std::string copy = dir.path() + "/kestrune";
  // The script works on a copy so the built executable keeps its "___" marker for the other tests.
  testsupport::write_file(copy, testsupport::read_file(KESTRUNE_EXE));
  auto r = testsupport::run({"/usr/bin/python3", KESTRUNE_SOURCE_DIR "/scripts/set-package-kind.py", copy, "DEB"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string patched = testsupport::read_file(copy);
  EXPECT_NE(patched.find("KESTRUNE-PACKAGE-KIND-ISDEB"), std::string::npos);
  // An unchanged size means the script overwrites the marker in place rather than inserting bytes.
  EXPECT_EQ(patched.size(), testsupport::read_file(KESTRUNE_EXE).size());
  // A kind the script does not know, here "XYZ", must make it exit non-zero.
  EXPECT_NE(testsupport::run({"/usr/bin/python3", KESTRUNE_SOURCE_DIR "/scripts/set-package-kind.py", copy, "XYZ"}).code,
            0);
}

// Verifies `bytes` as the update client does: from a file.
std::optional<std::string> verify(const std::string& bytes, const std::string& signature, const std::string& pubkey,
                                  const std::string& version, bool require) {
  // The release is written to a temporary file and passed as an open descriptor, the same route
  // the client uses. EXPECT_GE lets the test carry on if open fails, and the descriptor is closed
  // after verification.
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() + "/release", bytes);
  int fd = ::open((dir.path() + "/release").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto result = fw::verify_release_file(fd, signature, pubkey, version, require);
  ::close(fd);
  return result;
}

// The signature line of a Base64 minisign signature, changed by `change`
// (given the 64 signature bytes R || S).
std::string with_signature(const std::string& signature, const std::function<void(unsigned char*)>& change) {
  // Decodes the outer Base64 into the minisign text, then decodes its second line, the signature
  // line, from its own Base64.
  gsize len = 0;
  guchar* raw = g_base64_decode(signature.c_str(), &len);
  std::string text(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  // The second line starts just past the first newline and ends at the next one.
  auto start = text.find('\n') + 1, end = text.find('\n', start);
  guchar* line = g_base64_decode(text.substr(start, end - start).c_str(), &len);
  // Skips the 2-byte algorithm tag and the 8-byte key id so that `change` receives the 64 bytes R
  // followed by S.
  change(line + 10);
  // The edited line is re-encoded into the text, and the whole text is Base64-encoded again as the
  // client expects.
  gchar* encoded = g_base64_encode(line, len);
  text.replace(start, end - start, encoded);
  g_free(line);
  g_free(encoded);
  return testsupport::base64(text);
}

// Each accessor holds one function-local ReleaseKey, made on first use and then reused by every
// test of this fixture. other() supplies the signer for the wrong-key case.
class Verification : public ::testing::Test {
 protected:
  static ReleaseKey& key() {
    static ReleaseKey k;
    return k;
  }
  static ReleaseKey& other() {
    static ReleaseKey k;
    return k;
  }
};

TEST_F(Verification, EveryOutcomeWithItsText) {
  const std::string bytes = "#!/bin/sh\necho release 0.9.0\n";
  std::string flipped = bytes;
  // Flips the low bit of byte 3, turning "b" into "c", so the content differs from what `good`
  // signs.
  flipped[3] ^= 1;
  // Rows named "prehashed" sign with sign_release, and rows named "legacy" sign with sign and a
  // third argument of true.
  const std::string good = key().sign_release(bytes, "0.9.0");
  struct Row {
    std::string name;
    std::string bytes;
    std::string signature;
    std::string version;
    bool require;
    std::optional<std::string> error;
  };
  const std::string mismatch =
      "The update was signed for version 0.9.1 but the update endpoint announced version 0.9.0. The endpoint "
      "response may have been tampered with to force installing a different release.";
  const std::string unsigned_version =
      "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
      "Re-sign and re-publish this release, or disable `requireSignedVersion`.";
  // Larger than one piece of the file reader, so that hashing spans pieces.
  std::string large(3u << 20, '\0');
  // The pattern i*7 + (i>>13) keeps bytes varying, so each piece of the 3 MiB (3,145,728-byte)
  // buffer hashes differently.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 13));
  std::string large_flipped = large;
  // Only the final byte is changed, so the damage lies in the last piece and is caught only if
  // every piece is hashed.
  large_flipped[large.size() - 1] ^= 1;
  const std::string legacy = key().sign(bytes, "version:0.9.0", true);
  const std::string large_legacy = key().sign(large, "version:0.9.0", true);
  // The group order L, little-endian: S + L is the same scalar written
  // out of range, which must not verify.
  static const unsigned char order_l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // A row's error is nullopt when it must verify, and otherwise the exact text returned. "v prefix
  // on both sides" accepts a signed v0.9.0 for an announced 0.9.0. "build metadata counts" refuses
  // 0.9.0+b against 0.9.0. A version that is not the first field of a blank-separated comment
  // counts as absent.
  const Row rows[] = {
      {"prehashed", bytes, good, "0.9.0", true, std::nullopt},
      {"legacy", bytes, key().sign(bytes, "timestamp:1\tversion:0.9.0", true), "0.9.0", true, std::nullopt},
      {"prehashed, several pieces", large, key().sign_release(large, "0.9.0"), "0.9.0", true, std::nullopt},
      {"legacy, several pieces", large, large_legacy, "0.9.0", true, std::nullopt},
      {"legacy, several pieces, last byte flipped", large_flipped, large_legacy, "0.9.0", true,
       "The signature verification failed"},
      {"empty release, legacy", "", key().sign("", "version:0.9.0", true), "0.9.0", true, std::nullopt},
      {"legacy, R changed", bytes, with_signature(legacy, [](unsigned char* rs) { rs[0] ^= 1; }), "0.9.0", true,
       "The signature verification failed"},
      {"legacy, S changed", bytes, with_signature(legacy, [](unsigned char* rs) { rs[40] ^= 1; }), "0.9.0", true,
       "The signature verification failed"},
      {"legacy, S + L", bytes,
       with_signature(legacy,
                      [](unsigned char* rs) {
                        // Adds L to S, stored at offsets 32 to 63, as little-endian numbers byte
                        // by byte with a running carry. Any carry out of the top byte is dropped.
                        unsigned carry = 0;
                        for (int i = 0; i < 32; ++i) {
                          carry += rs[32 + i] + order_l[i];
                          rs[32 + i] = static_cast<unsigned char>(carry);
                          carry >>= 8;
                        }
                      }),
       "0.9.0", true, "The signature verification failed"},
      {"v prefix on both sides", bytes, key().sign(bytes, "version:v0.9.0"), "0.9.0", true, std::nullopt},
      {"other key", bytes, other().sign_release(bytes, "0.9.0"), "0.9.0", true,
       "The signature was created with a different key than the one provided"},
      {"flipped byte", flipped, good, "0.9.0", true, "The signature verification failed"},
      {"flipped byte, legacy", flipped, key().sign(bytes, "version:0.9.0", true), "0.9.0", true,
       "The signature verification failed"},
      {"version mismatch", bytes, key().sign_release(bytes, "0.9.1"), "0.9.0", true, mismatch},
      {"build metadata counts", bytes, key().sign_release(bytes, "0.9.0+b"), "0.9.0", true,
       "The update was signed for version 0.9.0+b but the update endpoint announced version 0.9.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"unparsable versions compare as text", bytes, key().sign(bytes, "version:nightly"), "nightly", true,
       std::nullopt},
      {"no version field", bytes, key().sign(bytes, "timestamp:1\tfile:x"), "0.9.0", true, unsigned_version},
      {"version field not first in a blank-separated comment", bytes, key().sign(bytes, "file:x version:0.9.0"),
       "0.9.0", true, unsigned_version},
      {"no version field, not required", bytes, key().sign(bytes, "timestamp:1"), "0.9.0", false, std::nullopt},
      {"not Base64", bytes, "!!!", "0.9.0", true, "Invalid Base64 text in the signature"},
      {"not minisign", bytes, testsupport::base64("hello\n"), "0.9.0", true, "Invalid encoding in minisign data"},
  };
  // Comparing the optionals directly checks success and the exact failure text in one step.
  for (const auto& r : rows) {
    auto got = verify(r.bytes, r.signature, key().pubkey(), r.version, r.require);
    EXPECT_EQ(got, r.error) << r.name;
  }
  // Decoded bytes that are not UTF-8 must fail. Only the word "signature" in the message is
  // checked, not its full text.
  auto not_utf8 = verify(bytes, testsupport::base64("\xff\xfe"), key().pubkey(), "0.9.0", true);
  ASSERT_TRUE(not_utf8);
  EXPECT_NE(not_utf8->find("signature"), std::string::npos);
}

TEST_F(Verification, TrustedCommentIsBelievedOnlyWhenItsSignatureHolds) {
  const std::string bytes = "release bytes";
  // Re-write the trusted comment of a valid signature to claim another version.
  gsize len = 0;
  // Decodes a valid prehashed signature to its minisign text so the trusted comment can be edited.
  guchar* raw = g_base64_decode(key().sign_release(bytes, "0.9.0").c_str(), &len);
  std::string text(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  auto at = text.find("version:0.9.0");
  ASSERT_NE(at, std::string::npos);
  // The replacement is also 13 characters, so only the version changes and the layout stays
  // intact.
  text.replace(at, 13, "version:0.9.9");
  // Announcing the forged version 0.9.9 must still yield a signature failure rather than success
  // or a mismatch message. This shows the signature over the trusted comment is checked before its
  // version is believed.
  EXPECT_EQ(verify(bytes, testsupport::base64(text), key().pubkey(), "0.9.9", true),
            std::optional<std::string>("The signature verification failed"));
}

}  // namespace
