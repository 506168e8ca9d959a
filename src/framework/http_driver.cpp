// The driver: libcurl's multi interface on one thread (see http_driver.h for
// the rules its owners count on).
#include "framework/http_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "framework/http_curl.h"
#include "framework/main_thread.h"
#include "framework/runtime.h"

namespace fw::http {

using curl::lib;

struct Transfer::State : std::enable_shared_from_this<Transfer::State> {
  std::weak_ptr<Driver::Impl> driver;
  // Touched only on the driver's thread once `start()` has handed it over.
  Request request;
  Options options;
  Hooks hooks;
  curl::Exchange x;
  curl_slist* headers = nullptr;
  bool paused = false;  // libcurl holds a piece the owner did not take
  enum class Phase { Waiting, Running, Done } phase = Phase::Waiting;
  // Set only before its handle is first given out, when the driver's
  // thread could not take it: a cancel or resume then has nothing to reach,
  // and must not start a thread to find that out.
  bool never_handed_over = false;
};

namespace {

using StatePtr = std::shared_ptr<Transfer::State>;
using Phase = Transfer::State::Phase;
using Clock = std::chrono::steady_clock;

// Calls an exchange's `on_done`; what it throws is written down, not passed
// on: the driver's thread goes on with the other exchanges.
void call_on_done(const char* area, std::function<void(Result)>& done, Result r) {
  if (!done) return;
  try {
    done(std::move(r));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: an exchange's end failed: %s\n", area, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: an exchange's end failed\n", area);
  }
}

}  // namespace

struct Driver::Impl : std::enable_shared_from_this<Driver::Impl> {
  Impl(const char* a, std::size_t cap) : area(a), max(std::max<std::size_t>(1, cap)) {}
  ~Impl() {
    if (multi) lib().multi_cleanup(multi);
  }

  const char* area;
  const std::size_t max;
  std::atomic<std::size_t> n_running{0}, n_waiting{0};

  std::mutex mu;  // guards the posted jobs and the thread's start and end
  std::deque<std::function<void()>> posted;
  CURLM* multi = nullptr;  // made with the first thread
  bool thread_started = false;
  bool closing = false;
  bool thread_ended = false;  // after closing: nothing runs jobs any more

  // Only on the driver's thread.
  std::deque<StatePtr> waiting_list;
  std::map<CURL*, StatePtr> running_list;

  // Queues `job` for the thread, starting the thread when there is none.
  // When it cannot start, `job` is dropped and the reason comes back; a
  // later post tries again. A driver whose thread has ended drops it too.
  const char* post(std::function<void()> job) {
    std::unique_lock lock(mu);
    if (thread_ended) return "the driver has closed";
    posted.push_back(std::move(job));
    if (thread_started) {
      lib().multi_wakeup(multi);
      return nullptr;
    }
    const char* why = nullptr;
    if (!lib().ready) {
      why = "the HTTP library could not be set up";
    } else if (!multi && !(multi = lib().multi_init())) {
      why = "the HTTP library could not make a driver";
    } else {
      // Idle connections kept for reuse: as many as may run.
      lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(max));
      thread_started = rt::start_thread([self = shared_from_this()] { self->loop(); });
      if (!thread_started) why = "the system could not start the driver's thread";
    }
    if (!why) return nullptr;
    std::fprintf(stderr, "%s: %s\n", area, why);
    auto dropped = std::move(posted);
    posted.clear();
    lock.unlock();
    return why;
  }

  void call_done(const StatePtr& s, Result r) {
    s->phase = Phase::Done;
    auto done = std::move(s->hooks.on_done);
    // Release what the hooks hold: their owner may hold this exchange.
    s->hooks = Hooks{};
    s->x.on_head = nullptr;
    s->x.on_data = nullptr;
    call_on_done(area, done, std::move(r));
  }

  // What a hook's exception leaves behind: one line, and the exchange's end.
  void report_thrown(const StatePtr& s) {
    std::fprintf(stderr, "%s: an exchange's owner failed: %s\n", area, curl::thrown_text(s->x.thrown).c_str());
  }

  void admit(StatePtr s) {
    waiting_list.push_back(std::move(s));
    ++n_waiting;
  }

  // The owner's hooks as libcurl's exchange calls them.
  void connect_hooks(const StatePtr& s) {
    Transfer::State* raw = s.get();  // the exchange lives inside the state
    if (s->hooks.on_head) s->x.on_head = [raw](const Head& h) { return raw->hooks.on_head(h); };
    if (s->hooks.on_data) {
      s->x.on_data = [raw](const char* data, std::size_t n) {
        // A new handle sharing the state: it reaches the exchange, not the
        // state's owner.
        switch (raw->hooks.on_data(handle_of(raw->shared_from_this()), data, n)) {
          case Flow::Take: return curl::Took::All;
          case Flow::Later: raw->paused = true; return curl::Took::Later;
          case Flow::Stop: break;
        }
        return curl::Took::Stop;
      };
    }
  }

  // Starts waiting exchanges while there is room.
  void start_waiting() {
    while (running_list.size() < max && !waiting_list.empty()) {
      StatePtr s = std::move(waiting_list.front());
      waiting_list.pop_front();
      --n_waiting;
      CURL* handle = curl::take_handle(s->options);
      if (!handle) {
        Result r;
        r.error = "the HTTP library could not make a request";
        call_done(s, std::move(r));
        continue;
      }
      connect_hooks(s);
      s->headers = curl::configure(handle, s->request, s->options, s->x);
      if (lib().multi_add(multi, handle) != CURLM_OK) {
        lib().slist_free_all(std::exchange(s->headers, nullptr));
        curl::give_back_handle(s->options, handle);
        Result r;
        r.error = "the HTTP library could not make a request";
        call_done(s, std::move(r));
        continue;
      }
      s->phase = Phase::Running;
      running_list.emplace(handle, s);
      ++n_running;
    }
  }

  // Ends a running exchange with libcurl's code.
  void end(const StatePtr& s, CURLcode rc) {
    CURL* handle = s->x.curl;
    lib().multi_remove(multi, handle);
    running_list.erase(handle);
    --n_running;
    if (s->x.thrown) report_thrown(s);
    Result r = curl::conclude(s->x, rc);
    lib().slist_free_all(std::exchange(s->headers, nullptr));
    curl::give_back_handle(s->options, handle);
    s->x.curl = nullptr;
    call_done(s, std::move(r));
  }

  void cancel(const StatePtr& s) {
    if (s->phase == Phase::Waiting) {
      auto it = std::find(waiting_list.begin(), waiting_list.end(), s);
      if (it == waiting_list.end()) return;
      waiting_list.erase(it);
      --n_waiting;
      Result r;
      r.outcome = Outcome::Stopped;
      call_done(s, std::move(r));
    } else if (s->phase == Phase::Running) {
      s->x.stopped = true;
      end(s, CURLE_ABORTED_BY_CALLBACK);
    }
  }

  void resume(const StatePtr& s) {
    if (s->phase != Phase::Running || !s->paused) return;
    s->paused = false;
    // The time it was held back was not the server's silence.
    s->x.last_piece = Clock::now();
    // libcurl offers the held piece again inside this call. An owner that
    // stops there, a hook that throws, or a body that grows too large ends
    // the exchange now: libcurl does not end it by itself.
    CURLcode rc = lib().easy_pause(s->x.curl, CURLPAUSE_CONT);
    if (s->x.ended_by_us() || rc != CURLE_OK) end(s, rc == CURLE_OK ? CURLE_WRITE_ERROR : rc);
  }

  // Once a second: the owners' go-on and the servers' silence.
  void sweep() {
    const auto now = Clock::now();
    std::vector<StatePtr> stop, silent;
    for (auto& [handle, s] : running_list) {
      bool go_on = true;
      if (s->hooks.go_on) {
        try {
          go_on = s->hooks.go_on();
        } catch (...) {
          s->x.thrown = std::current_exception();
          go_on = false;
        }
      }
      if (!go_on)
        stop.push_back(s);
      else if (!s->paused && s->x.silent_too_long(now))
        silent.push_back(s);
    }
    for (auto& s : stop) {
      if (!s->x.thrown) s->x.stopped = true;
      end(s, CURLE_ABORTED_BY_CALLBACK);
    }
    for (auto& s : silent) {
      s->x.read_timed_out = true;
      end(s, CURLE_OPERATION_TIMEDOUT);
    }
  }

  void loop() {
    auto next_sweep = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mu);
        jobs.swap(posted);
        if (closing && jobs.empty() && running_list.empty() && waiting_list.empty()) {
          thread_ended = true;
          return;
        }
      }
      for (auto& job : jobs) {
        try {
          job();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s: a job failed: %s\n", area, e.what());
        } catch (...) {
          std::fprintf(stderr, "%s: a job failed\n", area);
        }
        job = nullptr;
      }
      start_waiting();
      int still = 0;
      lib().multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* m = lib().multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = running_list.find(m->easy_handle);
        if (it == running_list.end()) continue;
        StatePtr s = it->second;
        end(s, m->data.result);
      }
      // Ended exchanges make room: start the next before waiting.
      if (!waiting_list.empty() && running_list.size() < max) continue;
      auto now = Clock::now();
      if (now >= next_sweep) {
        sweep();
        next_sweep = now + std::chrono::seconds(1);
        continue;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - now).count();
      lib().multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(1, wait)), nullptr);
    }
  }
};

void Transfer::resume() const {
  if (!state_ || state_->never_handed_over) return;
  if (auto d = state_->driver.lock()) d->post([d, s = state_] { d->resume(s); });
}

void Transfer::cancel() const {
  if (!state_ || state_->never_handed_over) return;
  if (auto d = state_->driver.lock()) d->post([d, s = state_] { d->cancel(s); });
}

Driver::Driver(const char* area, std::size_t max_connections)
    : impl_(std::make_shared<Impl>(area, max_connections)) {}

Driver::~Driver() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->thread_started) return;
  }
  // The thread ends once what it drives has ended; nothing new comes.
  impl_->post([d = impl_] {
    std::vector<StatePtr> all(d->waiting_list.begin(), d->waiting_list.end());
    for (auto& [handle, s] : d->running_list) all.push_back(s);
    for (auto& s : all) d->cancel(s);
    std::lock_guard lock(d->mu);
    d->closing = true;
  });
}

Transfer Driver::start(Request request, Options options, Hooks hooks) {
  auto s = std::make_shared<Transfer::State>();
  s->driver = impl_;
  s->request = std::move(request);
  s->options = std::move(options);
  s->hooks = std::move(hooks);
  const char* why = impl_->post([d = impl_, s] { d->admit(s); });
  if (!why) return handle_of(s);
  // Never handed to the driver: done before anyone else sees it, and its
  // end is told from the main loop, after this call has returned.
  s->phase = Phase::Done;
  s->never_handed_over = true;
  auto done = std::move(s->hooks.on_done);
  s->hooks = Hooks{};
  if (done) {
    detail::post_main([area = impl_->area, why, done = std::move(done)]() mutable {
      Result r;
      r.error = why;
      call_on_done(area, done, std::move(r));
    });
  }
  return handle_of(s);
}

void Driver::post(std::function<void()> job) { impl_->post(std::move(job)); }

Transfer Driver::handle_of(std::shared_ptr<Transfer::State> s) { return Transfer(std::move(s)); }

std::size_t Driver::max_connections() const { return impl_->max; }
std::size_t Driver::running() const { return impl_->n_running; }
std::size_t Driver::waiting() const { return impl_->n_waiting; }

}  // namespace fw::http
