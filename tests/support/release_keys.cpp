/*
 * Makes a minisign key pair without a password in a temporary directory when constructed, then
 * signs payloads by running the minisign tool on files in that directory. Signature and public-key
 * files are returned as Base64. sign writes the bytes to a file and hands it to sign_file, and
 * sign_release is sign with a fixed comment.
 */
#include "support/release_keys.h"

#include <glib.h>

#include <atomic>
#include <stdexcept>

namespace testsupport {

std::string base64(const std::string& bytes) {
  // GLib allocates the encoded text, so it is copied into the std::string before g_free releases
  // it.
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b);
  g_free(b);
  return out;
}

ReleaseKey::ReleaseKey() {
  // -W creates the key without a password, so later -S calls need no input; Process connects the
  // child's standard input to /dev/null.
  auto r = run({"minisign", "-G", "-W", "-p", dir_.path() + "/key.pub", "-s", dir_.path() + "/key.sec"});
  if (r.code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
  pubkey_ = base64(read_file(dir_.path() + "/key.pub"));
}

std::string ReleaseKey::sign(const std::string& bytes, const std::string& trusted_comment, bool legacy) const {
  static std::atomic<int> n{0};
  // One counter is shared by every call and every ReleaseKey, and it is atomic, so each call gets
  // its own file (payload0, payload1, ...). Its .minisig file then never overwrites another
  // call's.
  std::string file = dir_.path() + "/payload" + std::to_string(n++);
  write_file(file, bytes);
  return sign_file(file, trusted_comment, legacy);
}

std::string ReleaseKey::sign_file(const std::string& path, const std::string& trusted_comment, bool legacy) const {
  std::vector<std::string> argv{"minisign", "-S", "-s", dir_.path() + "/key.sec", "-m", path, "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  auto r = run(argv);
  if (r.code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
  return base64(read_file(path + ".minisig"));
}

std::string ReleaseKey::sign_release(const std::string& bytes, const std::string& version) const {
  return sign(bytes, "timestamp:1765000000\tfile:kestrune.AppImage\tversion:" + version);
}

}  // namespace testsupport
