// The update client's requests (through the shared HTTP client, a fresh
// exchange per request) and its install step.
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/files.h"
#include "framework/http_fetch.h"
#include "framework/strict_json.h"
#include "framework/updater.h"
#include "framework/url.h"

namespace fw {

namespace {

constexpr const char* kUserAgent = "webframework-updater/1.0";

// A partly downloaded release: this prefix and a random part.
constexpr std::string_view kPartialPrefix = ".download-";

// A status of 0 marks an exchange that ended without a head.
struct Answer {
  long status = 0;
  std::string body;
};

// One GET request through the shared HTTP client. The answer (with its
// status, also when `callbacks` stopped it), or the error text in the
// update client's words.
std::variant<Answer, UpdateError> get(const UpdateClientOptions& o, const std::string& address, const char* accept,
                                      std::uint64_t limit, const http::Callbacks& callbacks = {}) {
  // The address is parsed and written back out through href(), so the request and every error text
  // use the same normalized form.
  auto parsed = url::parse(address);
  if (!parsed) return UpdateError{"builder error for url (" + address + ")"};
  const std::string href = parsed->href();
  http::Options opts;
  // Milliseconds are rounded up to whole seconds, never below 1: a 1500 ms connect timeout becomes
  // (1500 + 999) / 1000 = 2 s, and 0 ms becomes 1 s.
  opts.connect_timeout_s = std::max<long>(1, static_cast<long>((o.connect_timeout.count() + 999) / 1000));
  opts.read_timeout_s = std::max<long>(1, static_cast<long>((o.stall_timeout.count() + 999) / 1000));
  if (o.timeout) opts.total_timeout_ms = std::max<long>(1, static_cast<long>(o.timeout->count()));
  opts.max_redirects = 10;
  opts.extra_ca_file = o.ca_file;
  opts.max_body = limit;
  opts.user_agent = kUserAgent;
  auto result = http::fetch(http::get(href, {{"Accept", accept}}), opts, callbacks);
  switch (result.outcome) {
    case http::Outcome::Complete:
    // A stop asked for by the callbacks is not an error here; the caller reads the status and
    // decides, as download does for a head that is not a success.
    case http::Outcome::Stopped:
      return Answer{result.head ? result.head->status : 0, std::move(result.body)};
    case http::Outcome::TooLarge:
      return UpdateError{"the answer from " + href + " is larger than " + std::to_string(limit) + " bytes"};
    // Other outcomes are told apart by whether a head arrived: without one the request itself
    // failed, with one the body broke off.
    default:
      if (!result.head) return UpdateError{"error sending request for url (" + href + "): " + result.error};
      return UpdateError{"request or response body error for url (" + href + "): " + result.error};
  }
}

bool success(long status) { return status >= 200 && status <= 299; }

// Copies the whole file open at `from` to `to`, 256 KiB at a time. 0, or
// the error number.
int copy_all(int from, int to) {
  // pread with an explicit offset reads from the file's start whatever the descriptor's own
  // position, so a descriptor that verification has just read can be copied without seeking; EINTR
  // retries the same offset.
  std::vector<char> chunk(256u << 10);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int err = write_all(to, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return err;
    at += n;
  }
}

// Creates a new partial download in the folder open at `dir`: never through
// a link, never an existing file, readable and writable by this user only.
// The descriptor and the name, or the error text.
std::variant<std::pair<int, std::string>, std::string> create_partial(int dir) {
  // sizeof alphabet - 1 leaves out the terminating NUL, so randombytes_uniform picks among the 36
  // letters and digits.
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  int err = EEXIST;
  // O_EXCL turns a name collision into EEXIST, and only that error draws a new random name; any
  // other error ends the loop at once, and 100 collisions in a row give up with EEXIST.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string name(kPartialPrefix);
    for (int i = 0; i < 12; ++i) name += alphabet[randombytes_uniform(sizeof alphabet - 1)];
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, name);
    err = errno;
  }
  return os_error(err);
}

std::optional<std::string> install_appimage(int release, const InstallTarget& t) {
  // Only a copy that runs from a mounted AppImage has an AppImage to replace.
  const std::string mount_prefix = t.temp_dir + "/.mount_";
  // rfind(prefix, 0) is a starts-with test: with temp_dir "/tmp" the executable must lie under
  // "/tmp/.mount_".
  if (t.exe.rfind(mount_prefix, 0) != 0)
    return std::string("This copy does not run from a mounted AppImage, so there is no AppImage to replace");
  struct stat st {};
  // The variable must name an existing regular file; stat follows links, so a link that leads to
  // the AppImage also passes.
  if (!t.appimage || t.appimage->empty() || ::stat(t.appimage->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::string("The APPIMAGE variable does not name the AppImage file this copy runs from");
  // The new file keeps the old one's permission bits.
  if (int err = replace_file(*t.appimage, [release](int to) { return copy_all(release, to); })) return os_error(err);
  return std::nullopt;
}

// Hands the package file to the system's package tool under pkexec.
std::optional<std::string> install_package(const std::string& file, bool deb) {
  // No shell: the file name is one argument whatever it holds.
  std::vector<std::string> args = deb ? std::vector<std::string>{"pkexec", "dpkg", "-i", file}
                                      : std::vector<std::string>{"pkexec", "rpm", "-U", file};
  // g_spawn_sync takes a NULL-terminated char* array; the pointers stay valid because args is not
  // changed after this point.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = 0;
  GError* error = nullptr;
  // G_SPAWN_SEARCH_PATH looks pkexec up on PATH, and the child inherits this process's stdin.
  bool ran = g_spawn_sync(nullptr, argv.data(), nullptr,
                          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
                          nullptr, nullptr, nullptr, &status, &error);
  if (!ran) {
    std::string text = error ? error->message : "could not start pkexec";
    if (error) g_error_free(error);
    return text;
  }
  // Only a normal exit with 0 counts as installed; 126 and 127 are pkexec's codes for a dismissed
  // or refused authorization, and any other exit or a signal gives the generic failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
    return std::string("Authentication failed or was cancelled");
  return std::string("Failed to install package");
}

}  // namespace

// open_private_folder reports failure as an error number, with kNotPrivate given its own message;
// on success the Fd lets go of its descriptor, so the caller must close the returned one.
std::variant<int, std::string> open_update_folder(const std::string& path) {
  auto opened = open_private_folder(path);
  if (auto* err = std::get_if<int>(&opened)) {
    if (*err == kNotPrivate) return "the update folder " + path + " is not a private folder of this user";
    return os_error(*err);
  }
  return std::get<Fd>(opened).release();
}

// Every failure here is ignored: the cleanup is best effort and otherwise leaves the folder as it
// was.
void remove_partial_downloads(const std::string& folder) {
  auto opened = open_private_folder(folder);
  auto* dir_fd = std::get_if<Fd>(&opened);
  if (!dir_fd) return;
  DIR* dir = ::fdopendir(dir_fd->get());
  if (!dir) return;
  // Once fdopendir succeeds the DIR owns the descriptor and closedir closes it, so the Fd must let
  // go of it to avoid a second close.
  dir_fd->release();
  // Names are collected first and deleted only after the listing ends, so unlinking cannot disturb
  // readdir's walk.
  std::vector<std::string> partial;
  while (const dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name).rfind(kPartialPrefix, 0) == 0) partial.emplace_back(e->d_name);
  // unlinkat relative to the open folder's descriptor deletes entries in the folder that was
  // actually opened; flag 0 removes files only, never subfolders.
  for (const auto& name : partial) (void)::unlinkat(::dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
}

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
  // remembered holds the failure text of the last endpoint that could not be used; it is cleared
  // once a manifest is read and reported only when no endpoint yields one.
  std::optional<std::string> remembered;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : options_.settings.endpoints) {
    std::string url = fill_endpoint(endpoint, options_.current_version, options_.kind_name);
    // An endpoint that is not a URL once filled in ends the whole check instead of moving on to
    // the next endpoint.
    if (!is_url(url)) return UpdateError{"the update endpoint address is not a URL: " + url};
    auto got = get(options_, url, "application/json", options_.max_manifest);
    if (auto* e = std::get_if<UpdateError>(&got)) {
      remembered = e->text;
      continue;
    }
    auto& answer = std::get<Answer>(got);
    // A 204 from any endpoint stops the search with nothing offered; other non-success statuses
    // move on silently, leaving remembered as an earlier endpoint set it.
    if (answer.status == 204) return NothingOffered{};
    if (!success(answer.status)) continue;
    Json value;
    // A body that is not JSON ends the check at once, unlike JSON that is not a valid manifest,
    // which moves on to the next endpoint.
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
  // When every endpoint answers only non-success statuses, remembered is empty and the generic
  // text is used.
  if (!manifest) return UpdateError{remembered.value_or("Could not fetch a valid release JSON from the remote")};
  auto current = parse_release_version(options_.current_version);
  if (!current) return UpdateError{"the running version is not a semantic version"};
  // 0 or less means the offered version is not newer: offered 1.2.0 against running 1.2.0+b1 gives
  // -1, because a version without build metadata ranks lower, so nothing is offered.
  if (compare_with_build(manifest->version, *current) <= 0) return NothingOffered{};
  auto entry = choose_platform(*manifest, options_.kind_name);
  if (!entry) {
    std::string keys;
    // For kind "deb" the text reads "looked for linux-x86_64-deb, linux-x86_64".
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

DownloadResult UpdateClient::download(const OfferedRelease& release, const std::string& folder) const {
  // The folder descriptor is needed only to create the file and is closed right after; from then
  // on the file is reached as folder + "/" + name.
  auto opened = open_update_folder(folder);
  if (auto* e = std::get_if<std::string>(&opened)) return UpdateError{*e};
  const int dir = std::get<int>(opened);
  auto created = create_partial(dir);
  ::close(dir);
  if (auto* e = std::get_if<std::string>(&created)) return UpdateError{*e};
  const auto [fd, name] = std::get<std::pair<int, std::string>>(created);
  const std::string path = folder + "/" + name;
  // fail closes and deletes the partial file, so each early return below leaves nothing behind.
  auto fail = [fd, &path](std::string text) -> DownloadResult {
    ::close(fd);
    ::unlink(path.c_str());
    return UpdateError{std::move(text)};
  };

  // The body goes to the file as it arrives; an answer that is not a
  // success is not read at all.
  std::optional<std::string> write_error;
  http::Callbacks callbacks;
  // Returning false for a non-success head stops the exchange before any body is read; get still
  // returns an Answer with that status, which is handled below.
  callbacks.on_head = [](const http::Head& head) { return success(head.status); };
  // A write error is stored and stops the exchange; because a stopped exchange still comes back as
  // an Answer, write_error has to be checked after get.
  callbacks.on_data = [fd, &write_error](const char* data, std::size_t size) {
    if (int err = write_all(fd, std::string_view(data, size))) write_error = os_error(err);
    return !write_error;
  };
  auto got = get(options_, release.url, "application/octet-stream", options_.max_release, callbacks);
  if (auto* e = std::get_if<UpdateError>(&got)) return fail(e->text);
  if (write_error) return fail(*write_error);
  const long status = std::get<Answer>(got).status;
  if (!success(status)) {
    auto phrase = reason_phrase(status);
    return fail("`Download request failed with status: " + std::to_string(status) + " " +
                (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)) + "`");
  }
  // Verification reads through the same descriptor with pread from offset 0, so the position the
  // writes left behind does not matter.
  if (auto e = verify_release_file(fd, release.signature, options_.settings.pubkey, release.version,
                                   options_.settings.require_signed_version))
    return fail(*e);
  // close can report a write error that surfaced late; the file is then deleted even though it
  // passed verification.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return UpdateError{os_error(err)};
  }
  return path;
}

// g_path_get_dirname returns an allocated string, freed with g_free; a bare file name gives ".",
// so the install name stays relative.
std::optional<std::string> UpdateClient::install(const OfferedRelease& release, const std::string& file,
                                                 const InstallTarget& target) const {
  const bool deb = options_.kind_name == "deb", rpm = options_.kind_name == "rpm";
  char* dir = g_path_get_dirname(file.c_str());
  const std::string path = std::string(dir) + (deb ? "/update.deb" : rpm ? "/update.rpm" : "/update.AppImage");
  g_free(dir);
  // The rename replaces whatever stands at the install name, a link
  // included, without following it.
  if (::rename(file.c_str(), path.c_str()) != 0) {
    // When the rename fails the given file is still deleted, keeping the promise that nothing
    // remains after the step.
    int err = errno;
    ::unlink(file.c_str());
    return os_error(err);
  }
  // O_NOFOLLOW refuses a link at the install name, and O_NONBLOCK keeps the open from waiting on a
  // FIFO, which fstat then rejects as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ::unlink(path.c_str());
    return os_error(err);
  }
  // Gathering every outcome in one lambda lets close and unlink below run once on each path.
  auto result = [&]() -> std::optional<std::string> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return std::string("the release is not a regular file");
    // Verified and copied through one descriptor: what is installed is what
    // was verified.
    if (auto e = verify_release_file(fd, release.signature, options_.settings.pubkey, release.version,
                                     options_.settings.require_signed_version))
      return e;
    // The package tool opens the file by its path, so it must still exist during this call; unlink
    // waits until afterwards.
    if (deb || rpm) return install_package(path, deb);
    return install_appimage(fd, target);
  }();
  ::close(fd);
  ::unlink(path.c_str());
  return result;
}

}  // namespace fw
