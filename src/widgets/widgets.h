// Desktop widget windows: the three kinds, their saved places and open list
// in "desktop-widgets.json", the delayed save after moves, the tray submenu
// that switches them, and their two commands.
//
// Threads: everything here runs on the main thread except the delayed-save
// writer, which has a thread of its own, and the file's writes, which never
// run on the main thread (the main thread hands them to the blocking pool).
// The file is read once, on the main thread, while the tray is built: only a
// regular file of at most 1 MiB is read, and nothing else is waited for.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "framework/tray_icon.h"

namespace kestrune::widgets {

struct WidgetKind {
  const char* id;
  const char* title;
  double width, height;  // default inner size, logical pixels
};

// Table order is menu order and restore order.
inline constexpr std::array<WidgetKind, 3> WIDGET_KINDS{{
    {"family-day", "Today", 320, 420},
    {"habits-today", "Habits today", 300, 340},
    {"focus", "Focus", 300, 340},
}};

inline constexpr double kMinWidth = 220, kMinHeight = 180;
// The largest side, in logical pixels, that a window is asked to take: X11
// carries window sides as 16-bit values and GDK refuses native windows wider
// or taller than 32767 pixels; a larger saved size is a broken file.
inline constexpr double kMaxSide = 32767;
// The largest "desktop-widgets.json" that is read: ours stays under 1 kB,
// and a larger file is not worth holding for the life of the process.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// The row whose id is exactly `id`.
const WidgetKind* kind_by_id(std::string_view id);
// The kind of a widget window's label ("widget-" and a kind id, exactly).
const WidgetKind* kind_of_label(std::string_view label);

// Where a widget window was last seen: its outer position in physical
// pixels and its inner size in logical pixels.
struct Place {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const Place&, const Place&) = default;
};

struct Saved {
  std::vector<std::string> shown;       // open widgets, in the order they opened
  std::map<std::string, Place> places;  // by kind id, in byte order
  // Removes every occurrence of `id` from `shown`.
  void hide(const std::string& id);
  friend bool operator==(const Saved&, const Saved&) = default;
};

// The file's written form: exact bytes, no newline at the end. Nothing when
// a text is not valid UTF-8.
std::optional<std::string> to_text(const Saved& saved);
// The file's read form; nothing when the text breaks any rule (the caller
// then counts the file as empty).
std::optional<Saved> from_text(std::string_view text);

// The logical inner size a window opens at for `place`: each side raised to
// the minimum and kept within kMaxSide.
std::pair<double, double> opening_size(const Place& place);

// The saved state in the file at `path`. Only a regular file of at most
// kMaxFileBytes is read, without waiting on a FIFO or device; any other file,
// one that cannot be read and one that breaks the read form count as empty.
Saved read_saved(const std::string& path);

// A physical inner length at `scale` in logical pixels, rounded half away
// from zero and kept within 0..4294967295. A scale that is not a positive
// normal number counts as 1.
std::uint32_t logical_length(double physical, double scale);

// Whether the physical point (x, y) lies on one of `monitors` (left and top
// edges in, right and bottom edges out).
bool on_a_monitor(const std::vector<fw::Monitor>& monitors, std::int32_t x, std::int32_t y);

// Whether `path` may be handed to the main window: not empty, starting with
// '/', not with "//", and holding no backslash.
bool is_app_path(std::string_view path);
// The script that hands `path` to the main window's page; nothing when the
// path cannot be encoded.
std::optional<std::string> open_script(const std::string& path);

struct WidgetState {
  std::mutex items_mu;
  std::vector<std::pair<std::string, void*>> items;  // kind id, check menu item
  std::mutex saved_mu;
  Saved saved;
  std::mutex write_lock;  // held for the whole of one file write
  std::mutex closing_mu;
  std::set<std::string> closing;  // asked to close by the tray, not yet destroyed
  std::atomic<bool> writer_running{false};
  std::atomic<bool> dirty{false};
};

// The path of "desktop-widgets.json" in the configuration folder; nothing
// when there is no such folder.
std::optional<std::string> state_path(const fw::AppHandle& app);

// Writes `saved` to the file at once, on the calling thread; failures go to
// standard error only.
void write_saved(const fw::AppHandle& app);

// Records that a place changed and makes sure one writer thread runs; the
// writer calls `write` once `quiet` (one quiet period) has passed without a
// change, and again at once for a change made while it wrote.
void write_soon(const std::shared_ptr<WidgetState>& state, std::function<void()> write,
                std::function<void()> quiet);

// Creates, places and shows the window of `kind` and lists it as open.
std::optional<std::string> open(const fw::AppHandle& app, const WidgetKind& kind);
// Reopens the widgets listed as open (setup step, once, after the tray has
// read the file).
void restore(const fw::AppHandle& app);
// Sets or clears the check mark of the kind's submenu items.
void tick(const fw::AppHandle& app, const std::string& id, bool checked);
// Every event of every window; acts on widget windows only.
void on_window_event(const fw::Window& window, fw::WindowEvent& event);

// The tray's "Desktop widgets" submenu: reads the file into the state and
// makes one check item per kind, ticked when the kind is listed as open.
std::variant<fw::Submenu, std::string> menu(fw::App& app);
// The tray item of `kind` was chosen: opens or closes its window.
void toggle(const fw::AppHandle& app, const WidgetKind& kind);
// The command `desktop_widget_open`.
void desktop_widget_open(const fw::AppHandle& app, const std::string& path);
// The command `close_desktop_widget`, with the calling window.
void close_desktop_widget(const fw::Window& caller);

}  // namespace kestrune::widgets
