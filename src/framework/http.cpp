#include "framework/http.h"

#include <dlfcn.h>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <vector>

namespace fw::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// libcurl, and the TLS libraries it brings with it, are loaded with the
// first request instead of being linked in: linked, they cost every start
// about 12 ms in the loader and in their constructors, and some 4 MiB of
// memory, before anything asks for a request (a copy that never looks for
// updates may never make one). Its OpenSSL functions are looked up through
// it, so they are the very ones it uses.
struct Library {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_cert_store = nullptr;
  decltype(&::X509_STORE_load_file) store_load_file = nullptr;
  bool ready = false;
};

constexpr const char* kLibraryFile = "libcurl.so.4";

Library load_library() {
  Library lib;
  // Never closed: the process keeps it, as it would a linked library.
  void* handle = dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return lib;
  bool all = true;
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    all = all && fn != nullptr;
  };
  find(lib.global_init, "curl_global_init");
  find(lib.easy_init, "curl_easy_init");
  find(lib.easy_setopt, "curl_easy_setopt");
  find(lib.easy_perform, "curl_easy_perform");
  find(lib.easy_getinfo, "curl_easy_getinfo");
  find(lib.easy_reset, "curl_easy_reset");
  find(lib.easy_cleanup, "curl_easy_cleanup");
  find(lib.easy_strerror, "curl_easy_strerror");
  find(lib.slist_append, "curl_slist_append");
  find(lib.slist_free_all, "curl_slist_free_all");
  find(lib.share_init, "curl_share_init");
  find(lib.share_setopt, "curl_share_setopt");
  find(lib.share_cleanup, "curl_share_cleanup");
  find(lib.ssl_ctx_cert_store, "SSL_CTX_get_cert_store");
  find(lib.store_load_file, "X509_STORE_load_file");
  lib.ready = all && lib.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return lib;
}

// The library, loaded and set up on first use; check `ready` first.
const Library& lib() {
  static const Library loaded = load_library();
  return loaded;
}

bool global_ok() { return lib().ready; }

// One exchange in progress.
struct Exchange {
  const Options* options = nullptr;
  const Callbacks* callbacks = nullptr;
  CURL* curl = nullptr;
  Result result;
  Head pending;  // the head being read; becomes the result's once final
  bool follows = false;
  bool stopped = false;
  bool too_large = false;
  std::uint64_t received = 0;
  // The read time-out: the clock starts once the request is on its way and
  // starts again with every piece that arrives.
  std::optional<std::chrono::steady_clock::time_point> last_piece;
  bool read_timed_out = false;
};

bool is_followed_redirect(const Head& h, bool follows) {
  if (!follows) return false;
  switch (h.status) {
    case 301: case 302: case 303: case 307: case 308: return h.header("Location") != nullptr;
    default: return false;
  }
}

std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::size_t len = size * n;
  x->last_piece = std::chrono::steady_clock::now();
  std::string_view line(buf, len);
  if (line.rfind("HTTP/", 0) == 0) {
    x->pending = Head{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      if (auto v = parse_u64(code)) x->pending.status = static_cast<long>(*v);
    }
    return len;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    // End of one head: a provisional answer or a redirect that will be
    // followed is not the answer.
    if (x->pending.status < 200 || is_followed_redirect(x->pending, x->follows)) return len;
    x->result.head = x->pending;
    const Head& head = *x->result.head;
    if (x->options->max_body && head.content_length && *head.content_length > *x->options->max_body) {
      x->too_large = true;
      return 0;
    }
    if (x->callbacks->on_head && !x->callbacks->on_head(head)) {
      x->stopped = true;
      return 0;
    }
    return len;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(trim(t.substr(0, colon)));
  std::string value(trim(t.substr(colon + 1)));
  if (iequals(name, "Content-Length")) x->pending.content_length = parse_u64(value);
  x->pending.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

std::size_t on_body(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::size_t len = size * n;
  x->last_piece = std::chrono::steady_clock::now();
  if (x->options->max_body && x->received + len > *x->options->max_body) {
    x->too_large = true;
    return 0;
  }
  x->received += len;
  if (x->callbacks->on_data) {
    if (!x->callbacks->on_data(buf, len)) {
      x->stopped = true;
      return 0;
    }
    // A taker that waited for its own reader kept the server waiting, not
    // the other way round.
    x->last_piece = std::chrono::steady_clock::now();
  } else {
    x->result.body.append(buf, len);
  }
  return len;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(ud);
  if (x->callbacks->go_on && !x->callbacks->go_on()) {
    x->stopped = true;
    return 1;
  }
  if (x->options->read_timeout_s <= 0) return 0;
  auto now = std::chrono::steady_clock::now();
  if (!x->last_piece) {
    curl_off_t sent_at = 0;
    if (lib().easy_getinfo(x->curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at) == CURLE_OK && sent_at > 0)
      x->last_piece = now;
    return 0;
  }
  if (now - *x->last_piece > std::chrono::seconds(x->options->read_timeout_s)) {
    x->read_timed_out = true;
    return 1;
  }
  return 0;
}

CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* parm) {
  auto* file = static_cast<const std::string*>(parm);
  X509_STORE* store = lib().ssl_ctx_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || lib().store_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

const std::string* Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

bool available() { return global_ok(); }

struct Session::Impl {
  CURLSH* share = nullptr;
  std::mutex data_locks[CURL_LOCK_DATA_LAST];
  mutable std::mutex mu;
  std::vector<CURL*> idle;
  const std::size_t keep_idle;
  std::size_t made = 0;

  explicit Impl(std::size_t keep) : keep_idle(keep) {
    if (!global_ok() || !(share = lib().share_init())) return;
    lib().share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    lib().share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    lib().share_setopt(share, CURLSHOPT_USERDATA, this);
    lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Impl() {
    for (CURL* c : idle) lib().easy_cleanup(c);
    if (share) lib().share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->data_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->data_locks[data].unlock(); }

  // A handle for one request: an idle one, or a new one.
  CURL* take() {
    CURL* c = nullptr;
    {
      std::lock_guard l(mu);
      if (!idle.empty()) {
        c = idle.back();
        idle.pop_back();
      }
    }
    if (!c) {
      c = lib().easy_init();
      if (!c) return nullptr;
      std::lock_guard l(mu);
      ++made;
    }
    if (share) lib().easy_setopt(c, CURLOPT_SHARE, share);
    return c;
  }

  // Back for the next request, with this request's settings cleared, or
  // dropped when enough are kept.
  void give_back(CURL* c) {
    lib().easy_reset(c);
    {
      std::lock_guard l(mu);
      if (idle.size() < keep_idle) {
        idle.push_back(c);
        return;
      }
    }
    lib().easy_cleanup(c);
  }
};

Session::Session(std::size_t keep_idle) : impl_(std::make_unique<Impl>(keep_idle)) {}
Session::~Session() = default;

std::size_t Session::handles() const {
  std::lock_guard l(impl_->mu);
  return impl_->made;
}

std::size_t Session::idle_handles() const {
  std::lock_guard l(impl_->mu);
  return impl_->idle.size();
}

Result fetch(const Request& request, const Options& options, const Callbacks& callbacks) {
  Exchange x;
  x.options = &options;
  x.callbacks = &callbacks;
  x.follows = options.max_redirects > 0;
  if (!global_ok()) {
    x.result.error = "the HTTP library could not be set up";
    return x.result;
  }
  CURL* curl = options.session ? options.session->impl_->take() : lib().easy_init();
  if (!curl) {
    x.result.error = "the HTTP library could not make a request";
    return x.result;
  }
  x.curl = curl;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = lib().slist_append(headers, (k + ": " + v).c_str());

  lib().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib().easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.max_redirects > 0) {
    lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib().easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  }
  if (options.connect_timeout_s > 0) lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  if (options.read_timeout_s > 0 || callbacks.go_on) {
    lib().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib().easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
    lib().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (options.total_timeout_ms > 0) lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
  if (!options.extra_ca_file.empty()) {
    lib().easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
    lib().easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
  }
  if (options.user_agent) lib().easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent->c_str());
  if (headers) lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.method == "HEAD") {
    lib().easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST") {
      lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      lib().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  lib().easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  lib().easy_setopt(curl, CURLOPT_WRITEDATA, &x);

  CURLcode rc = lib().easy_perform(curl);
  if (x.too_large) {
    x.result.outcome = Outcome::TooLarge;
  } else if (x.stopped) {
    x.result.outcome = Outcome::Stopped;
  } else if (rc == CURLE_OK) {
    x.result.outcome = Outcome::Complete;
    if (!x.result.head) x.result.head = x.pending;
  } else {
    x.result.outcome = Outcome::Failed;
    x.result.error = x.read_timed_out ? "the server sent nothing for too long" : lib().easy_strerror(rc);
  }
  lib().slist_free_all(headers);
  if (options.session)
    options.session->impl_->give_back(curl);
  else
    lib().easy_cleanup(curl);
  return x.result;
}

}  // namespace fw::http
