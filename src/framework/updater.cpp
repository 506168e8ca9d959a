/*
 * Turns the updater's JSON settings into an UpdaterSettings value and registers it with the app.
 * parse_updater_settings checks each field's type in turn and returns the first error text it
 * meets. It then unpacks the configured public key twice: the outer Base64 yields a minisign key
 * file, and that file's second line is itself Base64 holding the algorithm tag, the key id and the
 * Ed25519 key. Updater::initialize runs the parser and, on success, hands a shared copy to
 * app.manage; an error text is passed back unchanged.
 */
#include "framework/updater.h"

#include <sodium.h>

#include <cstring>

namespace fw {

namespace {

std::optional<std::string> base64_decode(const std::string& text) {
  // Decoded Base64 is never longer than its text, so text.size() bytes always suffice; libsodium
  // stores the real length in len, and newline, carriage return and space in the input are skipped
  // rather than refused.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(), text.size(),
                        "\n\r ", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::variant<UpdaterSettings, std::string> parse_updater_settings(const Json& s) {
  if (!s.is_object()) return std::string("updater: the settings are not an object");
  UpdaterSettings out;
  auto eps = s.find("endpoints");
  if (eps == s.end() || !eps->is_array() || eps->empty()) return std::string("updater: no endpoints");
  for (const auto& e : *eps) {
    if (!e.is_string()) return std::string("updater: an endpoint is not a text");
    out.endpoints.push_back(e.get<std::string>());
  }
  auto key = s.find("pubkey");
  if (key == s.end() || !key->is_string()) return std::string("updater: no public key");
  out.pubkey = key->get<std::string>();
  auto rsv = s.find("requireSignedVersion");
  if (rsv != s.end()) {
    if (!rsv->is_boolean()) return std::string("updater: requireSignedVersion is not a boolean");
    out.require_signed_version = rsv->get<bool>();
  }
  // The key file: an untrusted comment line, then the key line: Base64 of
  // "Ed", the 8-byte key id and the 32-byte Ed25519 key.
  auto file = base64_decode(out.pubkey);
  if (!file) return std::string("updater: the public key is not Base64");
  auto nl = file->find('\n');
  if (nl == std::string::npos || file->rfind("untrusted comment:", 0) != 0)
    return std::string("updater: the public key has no comment line");
  std::string line = file->substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto raw = base64_decode(line);
  // 42 bytes is the 2-byte "Ed" tag, the 8-byte key id and the 32-byte key; any other tag or
  // length is refused.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::string("updater: the public key is not a minisign Ed25519 key");
  std::memcpy(out.key_id.data(), raw->data() + 2, 8);
  std::memcpy(out.public_key.data(), raw->data() + 10, 32);
  return out;
}

std::optional<std::string> Updater::initialize(AppHandle& app, const Json& settings) {
  auto parsed = parse_updater_settings(settings);
  if (auto* err = std::get_if<std::string>(&parsed)) return *err;
  app.manage(std::make_shared<UpdaterSettings>(std::move(std::get<UpdaterSettings>(parsed))));
  return std::nullopt;
}

}  // namespace fw
