// The update client's requests (through the shared HTTP client, a fresh
// exchange per request) and its install step.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

#include "framework/http.h"
#include "framework/strict_json.h"
#include "framework/updater.h"
#include "framework/url.h"

namespace fw {

namespace {

constexpr const char* kUserAgent = "webframework-updater/1.0";

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

struct Answer {
  long status = 0;
  std::string body;
};

// One GET request through the shared HTTP client. The answer, or the error
// text in the update client's words.
std::variant<Answer, UpdateError> get(const UpdateClientOptions& o, const std::string& address, const char* accept,
                                      std::uint64_t limit) {
  auto parsed = url::parse(address);
  if (!parsed) return UpdateError{"builder error for url (" + address + ")"};
  const std::string href = parsed->href();
  http::Options opts;
  opts.connect_timeout_s = std::max<long>(1, static_cast<long>((o.connect_timeout.count() + 999) / 1000));
  opts.read_timeout_s = std::max<long>(1, static_cast<long>((o.stall_timeout.count() + 999) / 1000));
  if (o.timeout) opts.total_timeout_ms = std::max<long>(1, static_cast<long>(o.timeout->count()));
  opts.max_redirects = 10;
  opts.extra_ca_file = o.ca_file;
  opts.max_body = limit;
  opts.user_agent = kUserAgent;
  auto result = http::fetch(http::get(href, {{"Accept", accept}}), opts);
  switch (result.outcome) {
    case http::Outcome::Complete:
      return Answer{result.head ? result.head->status : 0, std::move(result.body)};
    case http::Outcome::TooLarge:
      return UpdateError{"the answer from " + href + " is larger than " + std::to_string(limit) + " bytes"};
    default:
      if (!result.head) return UpdateError{"error sending request for url (" + href + "): " + result.error};
      return UpdateError{"request or response body error for url (" + href + "): " + result.error};
  }
}

bool success(long status) { return status >= 200 && status <= 299; }

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Writes `bytes` next to `path` under a temporary name, flushes them, gives
// them `mode` and renames them over `path`.
std::optional<std::string> replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  char* dir = g_path_get_dirname(path.c_str());
  char* base = g_path_get_basename(path.c_str());
  std::string tmpl = std::string(dir) + "/." + base + ".update-XXXXXX";
  g_free(dir);
  g_free(base);
  int fd = g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return os_error(err);
  };
  if (auto e = write_all(fd, bytes)) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return os_error(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return os_error(err);
  }
  return std::nullopt;
}

std::optional<std::string> install_appimage(std::string_view bytes, const InstallTarget& t) {
  // Only a copy that runs from a mounted AppImage has an AppImage to replace.
  const std::string mount_prefix = t.temp_dir + "/.mount_";
  if (t.exe.rfind(mount_prefix, 0) != 0)
    return std::string("This copy does not run from a mounted AppImage, so there is no AppImage to replace");
  struct stat st {};
  if (!t.appimage || t.appimage->empty() || ::stat(t.appimage->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::string("The APPIMAGE variable does not name the AppImage file this copy runs from");
  return replace_file(*t.appimage, bytes, st.st_mode & 07777);
}

std::optional<std::string> install_package(std::string_view bytes, const InstallTarget& t, bool deb) {
  if (t.package_dir.empty()) return std::string("failed to create temporary directory");
  std::string file = t.package_dir + (deb ? "/update.deb" : "/update.rpm");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  auto written = write_all(fd, bytes);
  if (::close(fd) != 0 && !written) written = os_error(errno);
  if (written) {
    ::unlink(file.c_str());
    return written;
  }
  // No shell: the file name is one argument whatever it holds.
  std::vector<std::string> args = deb ? std::vector<std::string>{"pkexec", "dpkg", "-i", file}
                                      : std::vector<std::string>{"pkexec", "rpm", "-U", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = 0;
  GError* error = nullptr;
  bool ran = g_spawn_sync(nullptr, argv.data(), nullptr,
                          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
                          nullptr, nullptr, nullptr, &status, &error);
  ::unlink(file.c_str());
  if (!ran) {
    std::string text = error ? error->message : "could not start pkexec";
    if (error) g_error_free(error);
    return text;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
    return std::string("Authentication failed or was cancelled");
  return std::string("Failed to install package");
}

}  // namespace

std::string_view reason_phrase(long status) {
  static const std::map<long, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string_view() : it->second;
}

std::variant<UpdateClient, std::string> UpdateClient::build(UpdateClientOptions options) {
  if (options.settings.endpoints.empty()) return std::string("no update endpoint is configured");
  return UpdateClient(std::move(options));
}

CheckResult UpdateClient::check() const {
  std::optional<std::string> remembered;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : options_.settings.endpoints) {
    std::string url = fill_endpoint(endpoint, options_.current_version, options_.kind_name);
    if (!is_url(url)) return UpdateError{"the update endpoint address is not a URL: " + url};
    auto got = get(options_, url, "application/json", options_.max_manifest);
    if (auto* e = std::get_if<UpdateError>(&got)) {
      remembered = e->text;
      continue;
    }
    auto& answer = std::get<Answer>(got);
    if (answer.status == 204) return NothingOffered{};
    if (!success(answer.status)) continue;
    Json value;
    try {
      value = json::parse_strict(answer.body);
    } catch (const std::exception& e) {
      return UpdateError{std::string("the update endpoint's answer is not JSON: ") + e.what()};
    }
    auto read = read_manifest(value);
    if (auto* e = std::get_if<std::string>(&read)) {
      remembered = *e;
      continue;
    }
    manifest = std::move(std::get<Manifest>(read));
    remembered.reset();
    break;
  }
  if (!manifest) return UpdateError{remembered.value_or("Could not fetch a valid release JSON from the remote")};
  auto current = parse_release_version(options_.current_version);
  if (!current) return UpdateError{"the running version is not a semantic version"};
  if (compare_with_build(manifest->version, *current) <= 0) return NothingOffered{};
  auto entry = choose_platform(*manifest, options_.kind_name);
  if (!entry) {
    std::string keys;
    for (const auto& k : platform_keys(options_.kind_name)) keys += (keys.empty() ? "" : ", ") + k;
    return UpdateError{"the platform entry was not found in the updater response (looked for " + keys + ")"};
  }
  OfferedRelease r;
  r.version = manifest->version.to_string();
  r.current_version = options_.current_version;
  r.url = entry->url;
  r.signature = entry->signature;
  r.notes = manifest->notes;
  r.pub_date = manifest->pub_date;
  r.manifest = std::move(manifest->raw);
  return r;
}

DownloadResult UpdateClient::download(const OfferedRelease& release) const {
  auto got = get(options_, release.url, "application/octet-stream", options_.max_release);
  if (auto* e = std::get_if<UpdateError>(&got)) return *e;
  auto& answer = std::get<Answer>(got);
  if (!success(answer.status)) {
    auto phrase = reason_phrase(answer.status);
    return UpdateError{"`Download request failed with status: " + std::to_string(answer.status) + " " +
                       (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)) + "`"};
  }
  if (auto e = verify_release(answer.body, release.signature, options_.settings.pubkey, release.version,
                              options_.settings.require_signed_version))
    return UpdateError{*e};
  return std::move(answer.body);
}

std::optional<std::string> UpdateClient::install(const OfferedRelease& release, std::string_view bytes,
                                                 const InstallTarget& target) const {
  if (auto e = verify_release(bytes, release.signature, options_.settings.pubkey, release.version,
                              options_.settings.require_signed_version))
    return e;
  if (options_.kind_name == "deb") return install_package(bytes, target, true);
  if (options_.kind_name == "rpm") return install_package(bytes, target, false);
  return install_appimage(bytes, target);
}

}  // namespace fw
