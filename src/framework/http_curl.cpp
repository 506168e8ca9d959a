#include "framework/http_curl.h"

#include <dlfcn.h>

#include <cctype>
#include <charconv>
#include <string_view>
#include <type_traits>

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

}  // namespace

const std::string* Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

bool available() { return curl::lib().ready; }

namespace curl {
namespace {

// libcurl, and the TLS libraries it brings with it, are loaded with the
// first request instead of being linked in: linked, they cost every start
// about 12 ms in the loader and in their constructors, and some 4 MiB of
// memory, before anything asks for a request (a copy that never looks for
// updates may never make one). Its OpenSSL functions are looked up through
// it, so they are the very ones it uses.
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
  find(lib.easy_pause, "curl_easy_pause");
  find(lib.slist_append, "curl_slist_append");
  find(lib.slist_free_all, "curl_slist_free_all");
  find(lib.share_init, "curl_share_init");
  find(lib.share_setopt, "curl_share_setopt");
  find(lib.share_cleanup, "curl_share_cleanup");
  find(lib.multi_init, "curl_multi_init");
  find(lib.multi_setopt, "curl_multi_setopt");
  find(lib.multi_add, "curl_multi_add_handle");
  find(lib.multi_remove, "curl_multi_remove_handle");
  find(lib.multi_perform, "curl_multi_perform");
  find(lib.multi_poll, "curl_multi_poll");
  find(lib.multi_wakeup, "curl_multi_wakeup");
  find(lib.multi_info_read, "curl_multi_info_read");
  find(lib.multi_cleanup, "curl_multi_cleanup");
  find(lib.ssl_ctx_cert_store, "SSL_CTX_get_cert_store");
  find(lib.store_load_file, "X509_STORE_load_file");
  lib.ready = all && lib.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return lib;
}

bool is_followed_redirect(const Head& h, bool follows) {
  if (!follows) return false;
  switch (h.status) {
    case 301: case 302: case 303: case 307: case 308: return h.header("Location") != nullptr;
    default: return false;
  }
}

// One line of a head; what libcurl is told to do with it.
std::size_t read_head_line(Exchange& x, std::string_view line) {
  x.last_piece = std::chrono::steady_clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    x.pending = Head{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      if (auto v = parse_u64(code)) x.pending.status = static_cast<long>(*v);
    }
    return line.size();
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    // End of one head: a provisional answer or a redirect that will be
    // followed is not the answer.
    if (x.pending.status < 200 || is_followed_redirect(x.pending, x.follows)) return line.size();
    x.result.head = x.pending;
    const Head& head = *x.result.head;
    if (x.options->max_body && head.content_length && *head.content_length > *x.options->max_body) {
      x.too_large = true;
      return 0;
    }
    if (x.on_head && !x.on_head(head)) {
      x.stopped = true;
      return 0;
    }
    return line.size();
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(trim(t.substr(0, colon)));
  std::string value(trim(t.substr(colon + 1)));
  if (iequals(name, "Content-Length")) x.pending.content_length = parse_u64(value);
  x.pending.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

// One piece of the body; what libcurl is told to do with it.
std::size_t take_piece(Exchange& x, const char* buf, std::size_t len) {
  x.last_piece = std::chrono::steady_clock::now();
  if (x.options->max_body && x.received + len > *x.options->max_body) {
    x.too_large = true;
    return 0;
  }
  if (!x.on_data) {
    x.received += len;
    x.result.body.append(buf, len);
    return len;
  }
  switch (x.on_data(buf, len)) {
    case Took::All:
      x.received += len;
      // A taker that waited for its own reader kept the server waiting, not
      // the other way round.
      x.last_piece = std::chrono::steady_clock::now();
      return len;
    case Took::Later:
      return CURL_WRITEFUNC_PAUSE;
    case Took::Stop:
      break;
  }
  x.stopped = true;
  return 0;
}

// libcurl's callbacks are C: nothing may be thrown through them. What a
// hook (or the copying) throws ends the exchange, and its owner learns of
// it from the result. An exchange ended on our side is offered nothing
// more, whatever libcurl still holds.
std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  if (x->ended_by_us()) return 0;
  try {
    return read_head_line(*x, std::string_view(buf, size * n));
  } catch (...) {
    x->thrown = std::current_exception();
    return 0;
  }
}

std::size_t on_body(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  if (x->ended_by_us()) return 0;
  try {
    return take_piece(*x, buf, size * n);
  } catch (...) {
    x->thrown = std::current_exception();
    return 0;
  }
}

CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* parm) {
  auto* file = static_cast<const std::string*>(parm);
  X509_STORE* store = lib().ssl_ctx_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || lib().store_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

const Library& lib() {
  static const Library loaded = load_library();
  return loaded;
}

bool Exchange::silent_too_long(std::chrono::steady_clock::time_point now) {
  if (options->read_timeout_s <= 0) return false;
  if (!last_piece) {
    curl_off_t sent_at = 0;
    if (lib().easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at) == CURLE_OK && sent_at > 0) last_piece = now;
    return false;
  }
  return now - *last_piece > std::chrono::seconds(options->read_timeout_s);
}

curl_slist* configure(CURL* curl, const Request& request, const Options& options, Exchange& x) {
  x.options = &options;
  x.follows = options.max_redirects > 0;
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
  return headers;
}

std::string thrown_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "an unknown error";
  }
}

Result conclude(Exchange& x, CURLcode rc) {
  if (x.thrown) {
    x.result.outcome = Outcome::Failed;
    x.result.error = "the exchange's owner failed: " + thrown_text(x.thrown);
  } else if (x.too_large) {
    x.result.outcome = Outcome::TooLarge;
  } else if (x.stopped) {
    x.result.outcome = Outcome::Stopped;
  } else if (x.read_timed_out) {
    x.result.outcome = Outcome::Failed;
    x.result.error = "the server sent nothing for too long";
  } else if (rc == CURLE_OK) {
    x.result.outcome = Outcome::Complete;
    if (!x.result.head) x.result.head = x.pending;
  } else {
    x.result.outcome = Outcome::Failed;
    x.result.error = lib().easy_strerror(rc);
  }
  return std::move(x.result);
}

}  // namespace curl
}  // namespace fw::http
