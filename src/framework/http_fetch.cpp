// The blocking fetch: one exchange, driven by libcurl on the calling thread.
#include "framework/http_fetch.h"

#include "framework/http_curl.h"

namespace fw::http {

using curl::lib;

namespace {

// What the progress callback looks at: the fetch has no other way to look
// at the clock or ask its caller while libcurl waits.
struct Watched {
  curl::Exchange* x;
  const std::function<bool()>* go_on;
};

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watched*>(ud);
  if (w->x->ended_by_us()) return 1;
  bool go_on = true;
  try {
    go_on = !*w->go_on || (*w->go_on)();
  } catch (...) {
    w->x->thrown = std::current_exception();
    return 1;
  }
  if (!go_on) {
    w->x->stopped = true;
    return 1;
  }
  if (w->x->silent_too_long(std::chrono::steady_clock::now())) {
    w->x->read_timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result fetch(const Request& request, const Options& options, const Callbacks& callbacks) {
  curl::Exchange x;
  if (!lib().ready) {
    x.result.error = "the HTTP library could not be set up";
    return x.result;
  }
  CURL* handle = curl::take_handle(options);
  if (!handle) {
    x.result.error = "the HTTP library could not make a request";
    return x.result;
  }
  if (callbacks.on_head) x.on_head = [&](const Head& h) { return callbacks.on_head(h); };
  if (callbacks.on_data)
    x.on_data = [&](const char* d, std::size_t n) { return callbacks.on_data(d, n) ? curl::Took::All : curl::Took::Stop; };
  curl_slist* headers = curl::configure(handle, request, options, x);
  Watched watched{&x, &callbacks.go_on};
  if (options.read_timeout_s > 0 || callbacks.go_on) {
    lib().easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib().easy_setopt(handle, CURLOPT_XFERINFODATA, &watched);
    lib().easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  if (options.total_timeout_ms > 0) lib().easy_setopt(handle, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);

  CURLcode rc = lib().easy_perform(handle);
  std::exception_ptr thrown = x.thrown;
  Result result = curl::conclude(x, rc);
  lib().slist_free_all(headers);
  curl::give_back_handle(options, handle);
  // A callback's exception reaches the caller as if the fetch had thrown it.
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

}  // namespace fw::http
