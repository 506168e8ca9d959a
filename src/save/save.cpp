#include "save/save.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "framework/files.h"
#include "framework/runtime.h"
#include "framework/unicode.h"
#include "framework/url.h"

namespace kestrune::save {

namespace {

constexpr int kMaxNumber = 999;

constexpr std::array<std::string_view, 22> kReserved{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

using fw::lossy_utf8;

// `utf8` must be valid UTF-8; NUL characters count like any other.
std::u32string to_code_points(const std::string& utf8) {
  std::u32string out;
  for (const char *p = utf8.data(), *end = p + utf8.size(); p < end; p = g_utf8_next_char(p))
    out += static_cast<char32_t>(g_utf8_get_char(p));
  return out;
}

std::string to_utf8(const std::u32string& text) {
  std::string out;
  char buf[8];
  for (char32_t c : text) out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
  return out;
}

bool forbidden(char32_t c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
  }
}

bool reserved(const std::u32string& stem) {
  for (auto r : kReserved) {
    if (stem.size() != r.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < r.size() && same; ++i)
      same = stem[i] < 0x80 && g_ascii_toupper(static_cast<char>(stem[i])) == r[i];
    if (same) return true;
  }
  return false;
}

WriteError os_error(int code) { return {code, fw::os_error(code)}; }

// The header's value when it is visible ASCII (tabs allowed); else empty.
std::string header_name(const fw::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "x-file-name") != 0) continue;
    for (unsigned char c : value)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return {};
    return value;
  }
  return {};
}

// Writes everything, then syncs data and metadata. 0 or the error number.
int write_and_sync(int fd, std::string_view bytes) {
  if (int err = fw::write_all(fd, bytes)) return err;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

std::string percent_decode(std::string_view text) { return fw::lossy_utf8(fw::url::percent_decode(text)); }

std::string safe_name(std::string_view name) {
  // 1. The last path component, whichever separator it follows.
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::u32string t = to_code_points(lossy_utf8(std::string(name)));
  // 2. Characters some file systems forbid.
  for (char32_t& c : t)
    if (forbidden(c)) c = U'-';
  // 3. Blanks around the name.
  std::size_t a = 0, b = t.size();
  while (a < b && fw::is_white_space(t[a])) ++a;
  while (b > a && fw::is_white_space(t[b - 1])) --b;
  t = t.substr(a, b - a);
  // 4. Dots and spaces at the end.
  while (!t.empty() && (t.back() == U'.' || t.back() == U' ')) t.pop_back();
  // 5. Nothing but dots left.
  if (t.find_first_not_of(U'.') == std::u32string::npos) return kFallbackName;
  // 6. Device names.
  if (reserved(t.substr(0, t.find(U'.')))) return "_" + to_utf8(t);
  return to_utf8(t);
}

std::variant<std::string, WriteError> write_new(const std::string& folder, const std::string& name,
                                                std::string_view bytes) {
  std::string stem = name, ending;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ending = name.substr(dot);
  }
  std::string base = folder;
  if (base.empty() || base.back() != '/') base += '/';

  std::string path = base + name;
  int fd = -1;
  for (int i = 0;; ++i) {
    if (i > 0) path = base + stem + " (" + std::to_string(i) + ")" + ending;
    // Create-new claims the name in one step, so two saves of one name at
    // the same moment never share a file, and an existing file is never
    // replaced (nor a link in its place followed).
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    int err = errno;
    if (err != EEXIST) return os_error(err);
    if (i == kMaxNumber) return WriteError{EEXIST, kAllTaken};
  }

  if (int err = write_and_sync(fd, bytes)) {
    ::close(fd);
    ::unlink(path.c_str());
    return os_error(err);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(path.c_str());
    return os_error(err);
  }
  return path;
}

fw::Outcome save_download(const fw::AppHandle& app, const std::variant<fw::Json, std::string>& payload,
                          const fw::Headers& headers) {
  const auto* bytes = std::get_if<std::string>(&payload);
  if (!bytes) return fw::Outcome::fail(kNoBytes);
  std::string name = percent_decode(header_name(headers));
  // The folder lookup may read the user's folder settings from disk, and
  // the file work waits on the disk: both on the blocking pool.
  auto result = fw::rt::blocking([&app, &name, bytes]() -> fw::Outcome {
    auto folder = app.download_dir();
    if (!folder) return fw::Outcome::fail(kUnknownFolder);
    auto written = write_new(*folder, safe_name(name), *bytes);
    if (auto* err = std::get_if<WriteError>(&written)) return fw::Outcome::fail(err->text);
    return fw::Outcome::ok(fw::Json(lossy_utf8(std::get<std::string>(written))));
  });
  if (!result) return fw::Outcome::fail("The file could not be saved.");
  return *result;
}

}  // namespace kestrune::save
