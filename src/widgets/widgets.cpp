#include "widgets/widgets.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "framework/files.h"
#include "framework/runtime.h"
#include "framework/strict_json.h"
#include "tray/tray.h"

namespace kestrune::widgets {

namespace {

constexpr const char* kFileName = "desktop-widgets.json";
constexpr std::string_view kLabelPrefix = "widget-";
constexpr auto kQuietPeriod = std::chrono::milliseconds(500);

std::string label_of(const WidgetKind& kind) { return std::string(kLabelPrefix) + kind.id; }

std::shared_ptr<WidgetState> state_of(const fw::AppHandle& app) {
  auto state = app.try_state<WidgetState>();
  if (!state) app.state<WidgetState>();  // ends the process: the shell registers it at start-up
  return state;
}

// A JSON string, or nothing when `text` is not valid UTF-8.
std::optional<std::string> quoted(const std::string& text) {
  try {
    return fw::Json(text).dump();
  } catch (const fw::Json::exception&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<T> integer(const fw::Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(s);
  }
  return std::nullopt;  // fractions, exponents and everything that is no number
}

std::optional<Place> read_place(const fw::Json& v) {
  const fw::Json *x, *y, *w, *h;
  if (v.is_object()) {
    auto get = [&v](const char* key) -> const fw::Json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    x = get("x"), y = get("y"), w = get("width"), h = get("height");
    if (!x || !y || !w || !h) return std::nullopt;
  } else if (v.is_array() && v.size() == 4) {
    x = &v[0], y = &v[1], w = &v[2], h = &v[3];
  } else {
    return std::nullopt;
  }
  auto px = integer<std::int32_t>(*x), py = integer<std::int32_t>(*y);
  auto pw = integer<std::uint32_t>(*w), ph = integer<std::uint32_t>(*h);
  if (!px || !py || !pw || !ph) return std::nullopt;
  return Place{*px, *py, *pw, *ph};
}

// Writes now on a worker when called on the main thread, which never waits
// for the disk; at once on any other thread. Every write serialises the
// state only once it holds the write lock, so the last write carries the
// newest state whichever thread runs it.
void save(const fw::AppHandle& app) {
  if (app.on_main_thread())
    fw::rt::spawn_blocking_raw([app] { write_saved(app); });
  else
    write_saved(app);
}

void record_place(const fw::Window& window, const WidgetKind& kind) {
  auto pos = window.outer_position();
  auto size = window.inner_size();
  if (!pos || !size) return;
  if (window.is_minimized().value_or(false)) return;
  double scale = window.scale_factor().value_or(1);
  Place place{pos->x, pos->y, logical_length(size->width, scale), logical_length(size->height, scale)};
  const fw::AppHandle& app = window.app_handle();
  auto state = state_of(app);
  {
    std::lock_guard lock(state->saved_mu);
    state->saved.places[kind.id] = place;
  }
  write_soon(
      state, [app] { write_saved(app); }, [] { std::this_thread::sleep_for(kQuietPeriod); });
}

}  // namespace

const WidgetKind* kind_by_id(std::string_view id) {
  for (const auto& kind : WIDGET_KINDS)
    if (id == kind.id) return &kind;
  return nullptr;
}

const WidgetKind* kind_of_label(std::string_view label) {
  if (label.substr(0, kLabelPrefix.size()) != kLabelPrefix) return nullptr;
  return kind_by_id(label.substr(kLabelPrefix.size()));
}

void Saved::hide(const std::string& id) { shown.erase(std::remove(shown.begin(), shown.end(), id), shown.end()); }

std::optional<std::string> to_text(const Saved& saved) {
  std::string out = "{\n  \"shown\": ";
  if (saved.shown.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < saved.shown.size(); ++i) {
      auto id = quoted(saved.shown[i]);
      if (!id) return std::nullopt;
      out += "    " + *id + (i + 1 < saved.shown.size() ? ",\n" : "\n");
    }
    out += "  ]";
  }
  out += ",\n  \"places\": ";
  if (saved.places.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [id, p] : saved.places) {
      auto key = quoted(id);
      if (!key) return std::nullopt;
      out += "    " + *key + ": {\n";
      out += "      \"x\": " + std::to_string(p.x) + ",\n";
      out += "      \"y\": " + std::to_string(p.y) + ",\n";
      out += "      \"width\": " + std::to_string(p.width) + ",\n";
      out += "      \"height\": " + std::to_string(p.height) + "\n";
      out += ++i < saved.places.size() ? "    },\n" : "    }\n";
    }
    out += "  }";
  }
  out += "\n}";
  return out;
}

std::optional<Saved> from_text(std::string_view text) {
  // A key given twice is refused at the top level and inside a place; among
  // the places the later one counts. Objects the reader skips may repeat
  // keys freely.
  auto first = text.find_first_not_of(" \t\r\n");
  bool as_array = first != std::string_view::npos && text[first] == '[';
  const std::string places_at = as_array ? "/1" : "/places";
  // Asked once per object: looks at the start and, backwards, at the last
  // component only, so that deep or long pointers cost no more than the key.
  auto later_wins = [places_at](const std::string& pointer) {
    if (pointer.empty()) return false;
    if (pointer.size() > places_at.size() && pointer.compare(0, places_at.size(), places_at) == 0 &&
        pointer.rfind('/') == places_at.size())
      return false;
    return true;
  };
  fw::Json j;
  try {
    j = fw::json::parse_strict(text, later_wins);
  } catch (const std::exception&) {
    return std::nullopt;
  }

  const fw::Json *shown = nullptr, *places = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("shown"); it != j.end()) shown = &*it;
    if (auto it = j.find("places"); it != j.end()) places = &*it;
  } else if (j.is_array()) {
    if (j.size() > 2) return std::nullopt;
    if (j.size() > 0) shown = &j[0];
    if (j.size() > 1) places = &j[1];
  } else {
    return std::nullopt;
  }

  Saved out;
  if (shown) {
    if (!shown->is_array()) return std::nullopt;
    for (const auto& id : *shown) {
      if (!id.is_string()) return std::nullopt;
      out.shown.push_back(id.get<std::string>());
    }
  }
  if (places) {
    if (!places->is_object()) return std::nullopt;
    for (const auto& [id, value] : places->items()) {
      auto place = read_place(value);
      if (!place) return std::nullopt;
      out.places[id] = *place;
    }
  }
  return out;
}

std::pair<double, double> opening_size(const Place& place) {
  return {std::clamp<double>(place.width, kMinWidth, kMaxSide), std::clamp<double>(place.height, kMinHeight, kMaxSide)};
}

Saved read_saved(const std::string& path) {
  // Opening a FIFO for reading waits for a writer, and reading a device may
  // never end: only a regular file is opened, and the open does not wait in
  // case the name was swapped for something else meanwhile. A symbolic link
  // is followed, as the writer keeps it.
  struct stat st {};
  auto fits = [&st] { return S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxFileBytes); };
  if (stat(path.c_str(), &st) != 0 || !fits()) return {};
  fw::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  bool ok = fstat(fd.get(), &st) == 0 && fits();
  if (ok) {
    // The file may grow while it is read: one byte past the limit is enough
    // to know that it is too large.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
      if (done == text.size()) {
        if (text.size() > kMaxFileBytes) {
          ok = false;
          break;
        }
        text.resize(std::min(text.size() * 2, kMaxFileBytes + 1));
      }
      ssize_t n = read(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
  }
  if (!ok) return {};
  return from_text(text).value_or(Saved{});
}

std::uint32_t logical_length(double physical, double scale) {
  if (!std::isnormal(scale) || scale < 0) scale = 1;
  double v = std::round(physical / scale);
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

bool on_a_monitor(const std::vector<fw::Monitor>& monitors, std::int32_t x, std::int32_t y) {
  return std::any_of(monitors.begin(), monitors.end(), [x, y](const fw::Monitor& m) {
    return m.x <= x && std::int64_t(x) < std::int64_t(m.x) + m.width && m.y <= y &&
           std::int64_t(y) < std::int64_t(m.y) + m.height;
  });
}

bool is_app_path(std::string_view path) {
  return !path.empty() && path[0] == '/' && path.substr(0, 2) != "//" && path.find('\\') == std::string_view::npos;
}

std::optional<std::string> open_script(const std::string& path) {
  auto json = quoted(path);
  if (!json) return std::nullopt;
  return "window.dispatchEvent(new CustomEvent('app:desktop-open', { detail: " + *json + " }))";
}

// ---------------------------------------------------------------------------
// The file

std::optional<std::string> state_path(const fw::AppHandle& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::nullopt;
  return *dir + "/" + kFileName;
}

void write_saved(const fw::AppHandle& app) {
  auto path = state_path(app);
  if (!path) return;
  auto& state = app.state<WidgetState>();
  std::lock_guard write_lock(state.write_lock);
  std::optional<std::string> text;
  {
    std::lock_guard lock(state.saved_mu);
    text = to_text(state.saved);
  }
  if (!text) return;
  (void)g_mkdir_with_parents(std::filesystem::path(*path).parent_path().c_str(), 0777);
  // Replaced in one step: a crash mid-write leaves the old file whole, and
  // a link at the file's name stays a link.
  if (int err = fw::replace_file(*path, [&text](int fd) { return fw::write_all(fd, *text); })) {
    std::fprintf(stderr, "desktop widgets: could not save their places: %s\n", fw::error_text(err).c_str());
    std::fflush(stderr);
  }
}

void write_soon(const std::shared_ptr<WidgetState>& state, std::function<void()> write,
                std::function<void()> quiet) {
  // `dirty` is set before `writer_running` is looked at, and the writer
  // clears `writer_running` before it looks at `dirty`: a change made while
  // a write runs is written again, by that writer or by a new one.
  state->dirty.exchange(true);
  if (state->writer_running.exchange(true)) return;
  try {
    std::thread([state, write = std::move(write), quiet = std::move(quiet)] {
      do {
        quiet();
      } while (state->dirty.exchange(false));
      for (;;) {
        write();
        state->writer_running.exchange(false);
        if (!state->dirty.exchange(false)) return;
        // A newer writer took over meanwhile.
        if (state->writer_running.exchange(true)) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "desktop widgets: could not start the writer thread: %s\n", e.what());
    std::fflush(stderr);
    _exit(101);
  }
}

// ---------------------------------------------------------------------------
// Windows

std::optional<std::string> open(const fw::AppHandle& app, const WidgetKind& kind) {
  auto state = state_of(app);
  std::optional<Place> place;
  {
    std::lock_guard lock(state->saved_mu);
    if (auto it = state->saved.places.find(kind.id); it != state->saved.places.end()) place = it->second;
  }

  fw::WindowConfig config;
  config.label = label_of(kind);
  config.create = false;
  config.url = fw::StartAddress::app("index.html");
  config.title = kind.title;
  config.width = kind.width;
  config.height = kind.height;
  config.min_width = kMinWidth;
  config.min_height = kMinHeight;
  config.resizable = true;
  config.visible = false;
  config.decorations = false;
  config.always_on_top = false;
  config.always_on_bottom = true;
  config.skip_taskbar = true;
  std::string script = "window.__DESKTOP_WIDGET__ = " + quoted(kind.id).value_or("null") + ";";
  auto built = fw::WindowBuilder(app, std::move(config)).initialization_script(std::move(script)).build();
  if (auto* err = std::get_if<std::string>(&built)) return *err;
  auto& window = std::get<fw::Window>(built);

  if (place) {
    // A place on no monitor (one unplugged since) is left to the window
    // manager; the size still counts.
    auto monitors = app.monitors();
    if (monitors && on_a_monitor(*monitors, place->x, place->y)) (void)window.set_outer_position(place->x, place->y);
    auto [width, height] = opening_size(*place);
    (void)window.set_size(width, height);
  }
  if (!window.show()) {
    (void)window.destroy();
    return std::string("the window `" + window.label() + "` went away before it was shown");
  }
  {
    std::lock_guard lock(state->saved_mu);
    auto& shown = state->saved.shown;
    if (std::find(shown.begin(), shown.end(), kind.id) == shown.end()) shown.emplace_back(kind.id);
  }
  save(app);
  return std::nullopt;
}

void restore(const fw::AppHandle& app) {
  auto state = state_of(app);
  std::vector<std::string> shown;
  {
    std::lock_guard lock(state->saved_mu);
    shown = state->saved.shown;
  }
  for (const auto& kind : WIDGET_KINDS) {
    if (std::find(shown.begin(), shown.end(), kind.id) == shown.end()) continue;
    if (auto err = open(app, kind)) {
      std::fprintf(stderr, "desktop widget %s: %s\n", kind.id, err->c_str());
      std::fflush(stderr);
    }
  }
}

void tick(const fw::AppHandle& app, const std::string& id, bool checked) {
  auto state = state_of(app);
  std::lock_guard lock(state->items_mu);
  for (const auto& [kind, item] : state->items)
    if (kind == id) fw::CheckMenuItem::from_native(item).set_checked(checked);
}

void on_window_event(const fw::Window& window, fw::WindowEvent& event) {
  const WidgetKind* kind = kind_of_label(window.label());
  if (!kind) return;
  const fw::AppHandle& app = window.app_handle();
  switch (event.kind) {
    case fw::WindowEvent::Kind::Moved:
    case fw::WindowEvent::Kind::Resized:
      record_place(window, *kind);
      break;
    case fw::WindowEvent::Kind::CloseRequested: {
      auto state = state_of(app);
      {
        std::lock_guard lock(state->saved_mu);
        state->saved.hide(kind->id);
      }
      save(app);
      break;
    }
    case fw::WindowEvent::Kind::Destroyed: {
      auto state = state_of(app);
      {
        std::lock_guard lock(state->closing_mu);
        state->closing.erase(kind->id);
      }
      tick(app, kind->id, false);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// The tray submenu and the commands

std::variant<fw::Submenu, std::string> menu(fw::App& app) {
  const fw::AppHandle& handle = app.handle();
  auto state = state_of(handle);

  // Read once, before the widgets reopen; a file that does not read counts
  // as empty and is replaced at the next save. The read refuses anything
  // but a small regular file without waiting, so it stays on this thread.
  auto path = state_path(handle);
  Saved saved = path ? read_saved(*path) : Saved{};
  const std::vector<std::string> shown = saved.shown;
  {
    std::lock_guard lock(state->saved_mu);
    state->saved = std::move(saved);
  }

  std::vector<fw::MenuEntry> entries;
  std::vector<std::pair<std::string, void*>> items;
  for (const auto& kind : WIDGET_KINDS) {
    bool listed = std::find(shown.begin(), shown.end(), kind.id) != shown.end();
    auto made = fw::CheckMenuItem::make(handle, std::string("widget:") + kind.id, kind.title, true, listed);
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    auto& item = std::get<fw::CheckMenuItem>(made);
    entries.push_back(item);
    items.emplace_back(kind.id, item.native());
  }
  auto sub = fw::Submenu::make(handle, "Desktop widgets", true, entries);
  if (auto* err = std::get_if<std::string>(&sub)) return *err;
  {
    // The submenu holds the items for the life of the tray, so the plain
    // pointers stay valid; fw::CheckMenuItem::from_native ticks them.
    std::lock_guard lock(state->items_mu);
    state->items = std::move(items);
  }
  return sub;
}

void toggle(const fw::AppHandle& app, const WidgetKind& kind) {
  auto state = state_of(app);
  bool mark;
  auto window = app.get_window(label_of(kind));
  if (!window) {
    if (auto err = open(app, kind)) {
      std::fprintf(stderr, "desktop widget %s: %s\n", kind.id, err->c_str());
      std::fflush(stderr);
      mark = false;
    } else {
      mark = true;
    }
  } else {
    bool first;
    {
      std::lock_guard lock(state->closing_mu);
      first = state->closing.insert(kind.id).second;
    }
    if (!first) {
      mark = false;  // a close of the tray is under way
    } else if (window->close()) {
      mark = false;
    } else {
      std::lock_guard lock(state->closing_mu);
      state->closing.erase(kind.id);
      mark = true;
    }
  }
  tick(app, kind.id, mark);
}

void desktop_widget_open(const fw::AppHandle& app, const std::string& path) {
  if (!is_app_path(path)) return;
  auto script = open_script(path);
  if (!script) return;
  tray::show_main_window(app);
  if (auto main = app.get_window("main")) (void)main->eval(*script);
}

void close_desktop_widget(const fw::Window& caller) {
  if (kind_of_label(caller.label())) (void)caller.close();
}

}  // namespace kestrune::widgets
