// What the requests of one client share (see Session in http.h).
#include <mutex>
#include <vector>

#include "framework/http_curl.h"

namespace fw::http {

using curl::lib;

// Pools easy handles for reuse and attaches each one taken to a share handle, so that requests of
// one session reuse DNS answers, TLS sessions and open connections.
struct Session::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data; lock ignores the access
  // kind, so readers also lock exclusively.
  std::mutex data_locks[CURL_LOCK_DATA_LAST];
  mutable std::mutex mu;
  std::vector<CURL*> idle;
  const std::size_t keep_idle;
  // Counts every handle take has created; handles that give_back cleans up are not subtracted.
  std::size_t made = 0;

  explicit Impl(std::size_t keep) : keep_idle(keep) {
    // If the library is not ready or share_init fails, share stays null and handles are handed out
    // without sharing.
    if (!lib().ready || !(share = lib().share_init())) return;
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
    // A new handle is made outside mu, so a slow easy_init does not hold up other threads.
    if (!c) {
      c = lib().easy_init();
      if (!c) return nullptr;
      std::lock_guard l(mu);
      ++made;
    }
    // Set again on every take, because easy_reset in give_back clears all options, this one among
    // them.
    if (share) lib().easy_setopt(c, CURLOPT_SHARE, share);
    return c;
  }

  // Back for the next request, with this request's settings cleared, or
  // dropped when enough are kept.
  void give_back(CURL* c) {
    // The reset runs outside mu; with keep_idle 0, every returned handle is cleaned up.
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

struct SessionAccess {
  static Session::Impl& of(const Session& s) { return *s.impl_; }
};

namespace curl {

CURL* take_handle(const Options& options) {
  return options.session ? SessionAccess::of(*options.session).take() : lib().easy_init();
}

// Must get the same options as take_handle did, so that a pooled handle goes back to its session
// and an unpooled one is freed.
void give_back_handle(const Options& options, CURL* curl) {
  if (options.session)
    SessionAccess::of(*options.session).give_back(curl);
  else
    lib().easy_cleanup(curl);
}

}  // namespace curl
}  // namespace fw::http
