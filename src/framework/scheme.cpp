// Custom URI schemes: requests read on the main thread, answers produced on
// any thread and handed back to WebKit on the main thread exactly once.
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "framework/body_stream.h"
#include "framework/detail.h"
#include "framework/milestones.h"
#include "framework/runtime.h"
#include "framework/strict_json.h"

namespace fw {

using detail::AppCore;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  return true;
}

void finish_with_stream(WebKitURISchemeRequest* req, const HttpAnswer& a, GInputStream* stream, gint64 length) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : a.headers) {
    if (iequals(k, "Content-Type"))
      webkit_uri_scheme_response_set_content_type(resp, v.c_str());
    soup_message_headers_append(h, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  if (milestones::recording())
    milestones::reach(("answered " + std::string(webkit_uri_scheme_request_get_uri(req))).c_str());
}

void finish(WebKitURISchemeRequest* req, HttpAnswer& a) {
  // The body moves into the stream as it is: a large script is not copied
  // again on the main thread.
  auto* body = new std::string(std::move(a.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_stream(req, a, stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// WebKit reads a streamed body as fast as it is given and posts every piece
// to the web process at once, with no back-pressure: when the web process
// takes pieces more slowly than the back end sends them, they pile up in
// WebKit's outgoing message queue in this process (a 10 GiB body that the
// page never read grew this process by 4.8 GB). So reads are paced by the
// web process itself: every `kPacingStep` bytes a question goes to the
// requesting view's web process over the same message channel, after the
// pieces, and is answered only once the web process has dealt with every
// message before it; reads stop while more than `kPacingWindow` bytes are
// unconfirmed. What the web process does with the pieces is its own affair:
// a body the page never reads is kept there whole, at about its own size
// (WebKitGTK 2.50: the web process grew by 424 MiB while it took 387 MiB of
// an unread body in 150 s, this process by 8 MiB).
constexpr std::uint64_t kPacingWindow = 1024 * 1024;
constexpr std::uint64_t kPacingStep = 256 * 1024;

struct ViewRef {
  ViewRef() { g_weak_ref_init(&ref, nullptr); }
  ~ViewRef() { g_weak_ref_clear(&ref); }
  GWeakRef ref;
};

void on_pacing_answer(GObject* view, GAsyncResult* result, gpointer data) {
  // An error means that the page or its process is gone: the load ends,
  // and holding its reads back serves nobody.
  (void)webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  auto* taken = static_cast<std::function<void()>*>(data);
  (*taken)();
  delete taken;
}

detail::Pacing web_process_pacing(std::shared_ptr<ViewRef> view_ref) {
  detail::Pacing pacing;
  pacing.window = kPacingWindow;
  pacing.step = kPacingStep;
  pacing.ask = [view_ref = std::move(view_ref)](std::function<void()> taken) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_ref->ref));
    if (!view) {
      taken();
      return;
    }
    // Any request that the web process answers in order will do; this one
    // only asks whether "Copy" could run and changes nothing.
    webkit_web_view_can_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY, nullptr, on_pacing_answer,
                                                new std::function<void()>(std::move(taken)));
    g_object_unref(view);
  };
  return pacing;
}

// The length a streamed answer announces: its content-length, or unknown.
gint64 announced_length(const HttpAnswer& head) {
  const std::string* v = head.header("Content-Length");
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 18) return -1;
  return static_cast<gint64>(std::stoll(*v));
}

}  // namespace

namespace {
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}
}  // namespace

const std::string* HttpAnswer::header(std::string_view name) const { return find_header(headers, name); }
const std::string* SchemeRequest::header(std::string_view name) const { return find_header(headers, name); }

namespace {

// Where a request stands. It leaves `kOpen` once: answered (also with the
// error of a responder dropped unanswered) or given up on by the web view.
enum Phase : int { kOpen, kAnswered, kAbandoned };

// The shell's hold on one request. WebKit keeps a reference of its own on a
// request until its answer is complete or until the web view stops it: the
// page aborted the fetch, the page was left (a navigation, a reload, a
// stopped load), the web process went or the view was destroyed. The
// shell's reference is a toggle reference, told when it has become the only
// one, that is when WebKit let go: the sign that nobody waits for an answer
// any more. It comes within milliseconds (WebKitGTK 2.50: 2 to 20 ms after
// the page aborted a fetch, a hundred at once as soon as one; 4 to 130 ms
// after the page was left; 2 to 4 ms after the web process was ended or the
// window destroyed).
//
// A picture whose element was removed (or whose source was changed) is not
// given up on: WebKit goes on loading it until the page is left, so it gives
// no sign before then.
//
// `req` and the toggle reference are only touched on the main thread, where
// WebKit adds and drops its own references too.
struct RequestHold {
  WebKitURISchemeRequest* req = nullptr;  // null once released
  std::shared_ptr<RequestHold>* toggle_data = nullptr;
  std::atomic<int> phase{kOpen};
  std::mutex mutex;
  std::function<void()> gone;  // guarded by `mutex`; dropped once the phase is settled
};

void on_last_reference(gpointer data, GObject* request, gboolean is_last);

// Lets go of the request (main thread). What the toggle reference keeps
// alive may include the hold itself, so nothing of it is used afterwards.
void let_go(RequestHold& hold) {
  WebKitURISchemeRequest* r = std::exchange(hold.req, nullptr);
  if (!r) return;
  auto* data = std::exchange(hold.toggle_data, nullptr);
  g_object_remove_toggle_ref(G_OBJECT(r), on_last_reference, data);
  delete data;
}

void on_last_reference(gpointer data, GObject*, gboolean is_last) {
  if (!is_last) return;
  auto hold = *static_cast<std::shared_ptr<RequestHold>*>(data);
  int open = kOpen;
  // An answer on its way to the main thread releases the request itself.
  if (!hold->phase.compare_exchange_strong(open, kAbandoned)) return;
  std::function<void()> gone;
  {
    std::lock_guard lock(hold->mutex);
    gone = std::move(hold->gone);
  }
  // WebKit is still in the middle of dropping its reference: the request is
  // released, and the callback called, once that is over.
  detail::post_main([hold, gone = std::move(gone)] {
    let_go(*hold);
    if (gone) gone();
  });
}

// Settles an open request as answered; false when it was answered or given
// up on already. The callback for a give-up is dropped with whatever it holds.
bool settle_answered(RequestHold& hold) {
  int open = kOpen;
  if (!hold.phase.compare_exchange_strong(open, kAnswered)) return false;
  std::function<void()> unused;
  std::lock_guard lock(hold.mutex);
  unused.swap(hold.gone);
  return true;
}

}  // namespace

struct Responder::State {
  // On the main thread, where WebKit hands over the request.
  explicit State(WebKitURISchemeRequest* r) : hold(std::make_shared<RequestHold>()) {
    hold->req = r;
    hold->toggle_data = new std::shared_ptr<RequestHold>(hold);
    g_object_add_toggle_ref(G_OBJECT(r), on_last_reference, hold->toggle_data);
  }
  ~State() {
    if (!settle_answered(*hold)) return;
    detail::post_main([hold = hold] {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was dropped unanswered");
      webkit_uri_scheme_request_finish_error(hold->req, err);
      g_error_free(err);
      let_go(*hold);
    });
  }
  // Shared with the toggle reference and with the answer on its way to the
  // main thread, so that a responder kept by a streaming producer does not
  // keep the request (and its body stream) alive after the web view let go
  // of them.
  std::shared_ptr<RequestHold> hold;
};

void Responder::respond(HttpAnswer answer) const {
  if (!state_ || !settle_answered(*state_->hold)) return;
  auto answer_now = [hold = state_->hold, answer = std::move(answer)]() mutable {
    finish(hold->req, answer);
    let_go(*hold);
  };
  // On the main thread the request is finished at once: handed to the event
  // loop, the answer would wait behind whatever is due in the same turn (at
  // start-up, the window's first full draw).
  if (g_main_context_is_owner(g_main_context_default())) {
    answer_now();
    return;
  }
  detail::post_main(std::move(answer_now));
}

std::shared_ptr<BodyWriter> Responder::respond_streaming(HttpAnswer head) const {
  if (!state_ || !settle_answered(*state_->hold)) return nullptr;
  auto view_ref = std::make_shared<ViewRef>();
  auto [stream, writer] = detail::make_body_stream(web_process_pacing(view_ref));
  head.body.clear();
  detail::post_main([hold = state_->hold, stream = stream, head = std::move(head), view_ref] {
    // Without a view there is no web process to pace by; the first
    // question then confirms at once.
    g_weak_ref_set(&view_ref->ref, webkit_uri_scheme_request_get_web_view(hold->req));
    finish_with_stream(hold->req, head, stream, announced_length(head));
    g_object_unref(stream);
    let_go(*hold);
  });
  return writer;
}

bool Responder::answered() const { return state_ && state_->hold->phase.load() == kAnswered; }

bool Responder::abandoned() const { return state_ && state_->hold->phase.load() == kAbandoned; }

void Responder::on_abandoned(std::function<void()> gone) const {
  if (!state_ || !gone) return;
  RequestHold& hold = *state_->hold;
  {
    std::lock_guard lock(hold.mutex);
    int phase = hold.phase.load();
    if (phase == kAnswered) return;
    if (phase == kOpen) {
      hold.gone = std::move(gone);
      return;
    }
  }
  detail::post_main(std::move(gone));
}


namespace detail {

namespace {

SchemeRequest read_request(WebKitURISchemeRequest* req) {
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r.method = method ? method : "GET";
  r.url = webkit_uri_scheme_request_get_uri(req);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
          static_cast<Headers*>(data)->emplace_back(name, value);
        },
        &r.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
    // The body is already in memory in this process; reading it does not wait.
    char buf[16384];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req)) {
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "fw-window-label")))
      r.window_label = label;
  }
  return r;
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  if (milestones::recording())
    milestones::reach(("asked " + std::string(webkit_uri_scheme_request_get_uri(req))).c_str());
  auto* entry = static_cast<SchemeEntry*>(data);
  auto core = entry->core.lock();
  Responder responder(std::make_shared<Responder::State>(req));
  if (!core) return;  // the responder answers with an error when dropped
  entry->handler(AppHandle(core), read_request(req), responder);
}

// Built-in files up to this plain size are decoded on the spot.
constexpr std::size_t kDecodeOnTheSpot = 64 * 1024;

// Built-in content. A small file (the first page, its style sheet and
// modules) is decoded and answered at once, a fraction of a millisecond:
// sent to a worker, its answer would wait for whatever the event loop took
// up in the meantime, at start-up the window's first full draw. A large one,
// or one of unknown size, is work for a worker thread, so that the event
// loop never stalls on it.
void answer_app_content(AppHandle app, SchemeRequest req, Responder responder) {
  auto resolver = app.core()->ctx.resolver;
  if (!resolver) {
    responder.respond(HttpAnswer{404, {{"Content-Type", "text/plain"}}, "no built-in content"});
    return;
  }
  if (auto size = resolver->plain_size(req.url); size && *size <= kDecodeOnTheSpot) {
    responder.respond(resolver->answer(req.url, kAppOrigin));
    return;
  }
  rt::spawn_compute([resolver, url = std::move(req.url), responder] {
    responder.respond(resolver->answer(url, kAppOrigin));
  });
}

std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// ---------------------------------------------------------------------------
// The bridge over the "ipc" scheme

}  // namespace detail

struct CallAnswer::State {
  explicit State(Responder r, std::string origin) : responder(std::move(r)), allow_origin(std::move(origin)) {}
  ~State() {
    if (!responder.answered()) send(400, Json("the command was dropped unanswered"));
  }
  void send(int status, const Json& value) {
    Headers h{{"Content-Type", "application/json"}};
    if (!allow_origin.empty()) h.emplace_back("Access-Control-Allow-Origin", allow_origin);
    responder.respond(HttpAnswer{status, std::move(h), detail::json_text(value)});
  }
  Responder responder;
  std::string allow_origin;
};

void CallAnswer::resolve(const Json& value) const {
  if (state_) state_->send(200, value);
}
void CallAnswer::reject(const std::string& error) const {
  if (state_) state_->send(400, Json(error));
}

namespace detail {
namespace {

// The largest JSON body of a command call, in bytes.
constexpr std::size_t kMaxJsonPayload = 1024 * 1024;

std::string command_from_url(const std::string& url) {
  // ipc://localhost/<command>
  static const std::string prefix = "ipc://localhost/";
  if (url.rfind(prefix, 0) != 0) return {};
  std::string rest = url.substr(prefix.size());
  auto q = rest.find_first_of("?#");
  if (q != std::string::npos) rest.resize(q);
  return percent_decode_lossy(rest);
}

void answer_ipc(AppHandle app, SchemeRequest req, Responder responder) {
  auto core = app.core();
  const std::string* origin_header = req.header("Origin");
  std::string origin = origin_header ? *origin_header : std::string();
  auto state = std::make_shared<CallAnswer::State>(responder, origin);
  CallAnswer resolver(state);
  if (req.method != "POST") {
    resolver.reject("the bridge takes POST requests");
    return;
  }
  std::string command = command_from_url(req.url);

  // The calling frame's origin decides: only the app's own content is local.
  CallOrigin call_origin{origin == kAppOrigin, origin};
  bool framework_command = command.rfind("plugin:", 0) == 0;
  auto& authority = core->ctx.authority;
  bool bound = framework_command || !call_origin.local || (authority && authority->checks_app_commands());
  if (bound) {
    bool ok = call_origin.local && authority &&
              authority->allows(command, req.window_label, req.window_label, call_origin);
    if (!ok) {
      resolver.reject("Command " + command + " not allowed by ACL");
      return;
    }
  }

  // Read before the headers move into the call.
  const std::string* type_header = req.header("Content-Type");
  bool json = type_header && type_header->rfind("application/json", 0) == 0;
  Invoke call{command, Json(), std::move(req.headers), req.window_label, req.window_label, call_origin, resolver};
  if (json) {
    // No command takes more than a few kilobytes of JSON (the largest are a
    // notification's texts and a link); file contents come as raw bytes,
    // which have no limit. The limit keeps a runaway page from holding the
    // main thread while a huge text is parsed.
    if (req.body.size() > kMaxJsonPayload) {
      resolver.reject("invalid JSON payload: " + std::to_string(req.body.size()) + " bytes, more than the " +
                      std::to_string(kMaxJsonPayload) + " a command takes");
      return;
    }
    try {
      call.payload = req.body.empty() ? Json::object() : json::parse_bounded(req.body);
    } catch (const std::exception& e) {
      resolver.reject(std::string("invalid JSON payload: ") + e.what());
      return;
    }
  } else {
    call.payload = std::move(req.body);
  }

  if (framework_command) {
    dispatch_framework_command(core, std::move(call));
    return;
  }
  if (!core->invoke || !core->invoke(app, std::move(call))) {
    resolver.reject("Command " + command + " not found");
  }
}

}  // namespace

void register_schemes(const std::shared_ptr<AppCore>& core) {
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(core->web_context);
  auto add = [&](const std::string& scheme, SchemeHandler handler) {
    auto entry = std::make_unique<SchemeEntry>(SchemeEntry{core, std::move(handler)});
    webkit_web_context_register_uri_scheme(core->web_context, scheme.c_str(), on_scheme_request, entry.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
    core->scheme_entries.push_back(std::move(entry));
  };
  add(std::string(kAppScheme), answer_app_content);
  add("ipc", answer_ipc);
  for (auto& [name, handler] : core->schemes) add(name, handler);
}

const char* bridge_script() {
  return R"JS((function () {
  if (window.__WEBVIEW_BRIDGE__) return;
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  async function invoke(cmd, args, options) {
    const headers = new Headers((options && options.headers) || {});
    let body;
    if (isBytes(args)) {
      body = args;
      headers.set('Content-Type', 'application/octet-stream');
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers.set('Content-Type', 'application/json');
    }
    let response;
    try {
      response = await fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body, headers });
    } catch (e) {
      throw String(e && e.message || e);
    }
    const text = await response.text();
    let value;
    try { value = JSON.parse(text); } catch (e) { value = text; }
    if (response.ok) return value;
    throw value;
  }
  function convertFileSrc(path, protocol) {
    return (protocol || 'asset') + '://localhost/' + encodeURIComponent(path);
  }
  Object.defineProperty(window, '__WEBVIEW_BRIDGE__', {
    value: Object.freeze({ invoke, convertFileSrc }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
}

}  // namespace detail
}  // namespace fw
