#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include <webkit2/webkit2.h>

#include "auth_link/auth_link.h"
#include "config/builtin_config.h"
#include "framework/deep_link.h"
#include "framework/milestones.h"
#include "framework/runtime.h"
#include "lib/run.h"
#include "linux_quit/sigterm.h"
#include "linux_quit/watchers.h"
#include "permissions/permissions.h"
#include "tray/tray.h"
#include "update/update.h"
#include "widgets/widgets.h"

namespace kestrune {

namespace {

std::function<void(fw::App&)>& after_setup() {
  static std::function<void(fw::App&)> fn;
  return fn;
}

// What first_page_loaded watches. A page that never commits does not count
// (the waiters' own limits apply then).
struct FirstPage {
  std::promise<void> loaded;
  bool committed = false;
  bool done = false;
};

using FirstPageRef = std::shared_ptr<FirstPage>;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  FirstPage& first = **static_cast<FirstPageRef*>(data);
  if (first.done) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The view's address is already the next one asked for while the blank
    // page commits; the committed document's own address is not.
    WebKitWebResource* main = webkit_web_view_get_main_resource(view);
    const char* uri = main ? webkit_web_resource_get_uri(main) : nullptr;
    first.committed = uri && std::strcmp(uri, "about:blank") != 0;
  } else if (event == WEBKIT_LOAD_FINISHED && first.committed) {
    first.done = true;
    first.loaded.set_value();
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), data);
  }
}

}  // namespace

std::shared_future<void> first_page_loaded(const fw::Window& window) {
  auto first = std::make_shared<FirstPage>();
  std::shared_future<void> loaded = first->loaded.get_future().share();
  // Hooked on the main thread before the posted navigation runs, so the
  // page's load is never missed. A hook that never runs (the window went
  // first) drops its reference and so breaks the promise.
  (void)window.with_webview([first](WebKitWebView* view) {
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new FirstPageRef(first),
                          [](gpointer p, GClosure*) { delete static_cast<FirstPageRef*>(p); }, GConnectFlags(0));
  });
  return loaded;
}

void set_after_setup_for_tests(std::function<void(fw::App&)> fn) { after_setup() = std::move(fn); }

bool on_session_end(const fw::AppHandle& app, std::uint32_t n) {
  std::string script = "window.dispatchEvent(new CustomEvent('app:desktop-session-end', { detail: { session: " +
                       std::to_string(n) + " } }))";
  return tray::tell_page(app, script);
}

std::optional<std::string> setup_app(fw::App& app) {
  fw::AppHandle handle = app.handle();

  // 1. The link the program was launched with.
  auto deep = handle.try_state<fw::DeepLink>();
  if (!deep) {
    std::fprintf(stderr, "the deep-link component is not registered\n");
    std::fflush(stderr);
    _exit(101);
  }
  std::optional<std::string> launch_link;
  if (auto urls = deep->get_current()) launch_link = auth_link::target(*urls);

  // 2. The main window's entry.
  const fw::WindowConfig* entry = nullptr;
  for (const auto& w : app.config().windows) {
    if (w.label == "main") {
      entry = &w;
      break;
    }
  }
  if (!entry) return std::string("window not found");
  fw::WindowConfig main_cfg = *entry;

  // 3. Where it starts.
  std::optional<std::string> start;
  if (launch_link) {
    start = launch_link;
  } else {
    switch (main_cfg.url.kind) {
      case fw::StartAddress::Kind::External:
        start = main_cfg.url.value;
        break;
      case fw::StartAddress::Kind::App:
        start = main_cfg.url.value == "index.html" ? std::optional(auth_link::app_origin())
                                                   : fw::resolve_app_path(main_cfg.url.value);
        break;
      case fw::StartAddress::Kind::CustomScheme:
        break;
    }
  }

  fw::milestones::reach("setup: launch link and start address");
  // 4. The main window: on "about:blank" first, so that media streams are
  // on before the first page of the app loads in it.
  std::shared_future<void> page_loaded;
  if (start) {
    main_cfg.url = fw::StartAddress::external("about:blank");
    auto built = fw::WindowBuilder(handle, main_cfg).build();
    if (auto* err = std::get_if<std::string>(&built)) return *err;
    auto& window = std::get<fw::Window>(built);
    if (!window.with_webview(permissions::enable_media_streams))
      std::fprintf(stderr, "media streams: the main window is gone\n");
    page_loaded = first_page_loaded(window);
    if (!window.navigate(*start)) std::fprintf(stderr, "main window: the main window is gone\n");
  } else {
    auto built = fw::WindowBuilder(handle, main_cfg).build();
    if (auto* err = std::get_if<std::string>(&built)) return *err;
    page_loaded = first_page_loaded(std::get<fw::Window>(built));
  }

  fw::milestones::reach("setup: main window built, navigation asked");
  // 5. The tray, which also loads the saved widget state.
  if (auto err = tray::setup(app)) return err;
  fw::milestones::reach("setup: tray standing");
  // 6. The widgets left open.
  widgets::restore(handle);
  fw::milestones::reach("setup: widgets restored");
  // 7. The session watchers.
  auto on_end = std::make_shared<const std::function<bool(std::uint32_t)>>(
      [handle](std::uint32_t n) { return on_session_end(handle, n); });
  // Asking the desktop portal for its session monitor can start the portal
  // and its helper services; that waits until the first page has loaded, so
  // that it does not compete with the page's first paint.
  linux_quit::watch(std::string(config::kProductName), on_end, page_loaded);
  fw::milestones::reach("setup: session watchers started");
  // 8. SIGTERM.
  linux_quit::quit_on_sigterm([handle] { tray::request_quit(handle); });
  fw::milestones::reach("setup: SIGTERM watcher started");
  // 9. Updates.
  // Its first pass waits for the first page too, for the same reason.
  update::fetch_in_background(handle, page_loaded);
  fw::milestones::reach("setup: update thread started");
  // 10. The deep-link scheme on the desktop, for AppImage copies.
  // It writes a desktop entry: work for a worker thread, not the event loop.
  if (std::getenv("APPIMAGE") != nullptr)
    fw::rt::spawn([deep] { (void)deep->register_scheme(std::string(config::kDeepLinkScheme)); });
  // 11. Deep links opened later.
  listen_for_auth_links(handle);

  if (after_setup()) after_setup()(app);
  return std::nullopt;
}

}  // namespace kestrune
