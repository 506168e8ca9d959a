// A minisign key pair made at test time with the real `minisign` tool, and
// release signatures made with it, in the forms the update endpoint hands out
// (Base64 of the key file and of the signature file).
#pragma once

#include <string>

#include "support/subprocess.h"

namespace testsupport {

class ReleaseKey {
 public:
  ReleaseKey();
  // Base64 of the two-line public-key file: the updater's "pubkey".
  const std::string& pubkey() const { return pubkey_; }
  // Base64 of the signature file of `bytes`, with `trusted_comment` as its
  // trusted comment; `legacy` signs the bytes themselves instead of their
  // BLAKE2b-512 hash.
  std::string sign(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) const;
  // The same for a file already on disk (a large release is never read
  // into memory); the signature file is written beside it.
  std::string sign_file(const std::string& path, const std::string& trusted_comment, bool legacy = false) const;
  // The usual release comment: timestamp, file and version fields.
  std::string sign_release(const std::string& bytes, const std::string& version) const;

 private:
  TempDir dir_;
  std::string pubkey_;
};

std::string base64(const std::string& bytes);

}  // namespace testsupport
