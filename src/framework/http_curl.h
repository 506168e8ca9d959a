// What the blocking fetch and the driver share of libcurl: the library,
// loaded with the first request; the set-up of one request; what one
// exchange has seen of its answer; and the result made of it. Internal to
// the HTTP client.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "framework/http.h"

namespace fw::http::curl {

// libcurl's functions, looked up in the library loaded on first use.
struct Library {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_cert_store = nullptr;
  decltype(&::X509_STORE_load_file) store_load_file = nullptr;
  bool ready = false;
};

// The library, loaded and set up on first use; check `ready` first.
const Library& lib();

// What a body piece's taker did with it.
enum class Took { All, Later, Stop };

// One exchange with a server as libcurl runs it: what arrived so far and
// how the owner took it. Read and written only on the thread that drives
// the exchange.
struct Exchange {
  const Options* options = nullptr;
  CURL* curl = nullptr;
  // The owner's view of the final head; false stops the exchange.
  std::function<bool(const Head&)> on_head;
  // Takes the body piece by piece; none: the body goes into the result.
  std::function<Took(const char*, std::size_t)> on_data;

  Result result;
  Head pending;  // the head being read; becomes the result's once final
  bool follows = false;
  bool stopped = false;
  bool too_large = false;
  bool read_timed_out = false;
  // What a hook threw; the exchange ended there.
  std::exception_ptr thrown;
  std::uint64_t received = 0;
  // The read time-out: the clock starts once the request is on its way and
  // starts again with every piece that arrives.
  std::optional<std::chrono::steady_clock::time_point> last_piece;

  // Whether the exchange has ended on our side (stopped, too large, or a
  // hook threw): libcurl is to offer it nothing more.
  bool ended_by_us() const { return stopped || too_large || thrown; }
  // Whether the server has said nothing for longer than the read time-out;
  // starts the clock once the request is on its way.
  bool silent_too_long(std::chrono::steady_clock::time_point now);
};

// Sets up `curl` for one exchange; the header list it returns is freed by
// the caller once the exchange has ended.
curl_slist* configure(CURL* curl, const Request& request, const Options& options, Exchange& x);

// The exchange's result, once libcurl has ended it with `rc`. A hook that
// threw makes it Failed.
Result conclude(Exchange& x, CURLcode rc);

// The text of an exception a hook threw.
std::string thrown_text(const std::exception_ptr& e);

// A handle for one exchange, from the session when there is one, and back.
CURL* take_handle(const Options& options);
void give_back_handle(const Options& options, CURL* curl);

}  // namespace fw::http::curl
