// The desktop widgets' pure parts: the file's written and read forms, the
// size and monitor arithmetic, the path rule of `desktop_widget_open` and
// the delayed writer with its timing injected.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>

#include "support/subprocess.h"
#include "widgets/widgets.h"

using namespace kestrune::widgets;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Builds the Saved value used by several tests: two shown ids in a set order and three places, one
// of which holds the smallest and largest values the x, y, width and height fields take.
Saved sample() {
  Saved s;
  // The shown list keeps the order given here, so the written form lists "focus" before
  // "family-day".
  s.shown = {"focus", "family-day"};
  // Inserted out of order: the file lists places in byte order of their keys.
  s.places["habits-today"] = {-5, 7, 300, 340};
  s.places["focus"] = {1920, 0, 250, 200};
  // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit in
  // an int before it is negated.
  s.places["family-day"] = {-2147483647 - 1, 2147483647, 0, 4294967295u};
  return s;
}

}  // namespace

// Compares the exact bytes: two-space indentation, one key per line, places sorted by key, and no
// newline after the closing brace.
TEST(WidgetFile, WrittenFormIsExact) {
  EXPECT_EQ(to_text(sample()).value(),
            "{\n"
            "  \"shown\": [\n"
            "    \"focus\",\n"
            "    \"family-day\"\n"
            "  ],\n"
            "  \"places\": {\n"
            "    \"family-day\": {\n"
            "      \"x\": -2147483648,\n"
            "      \"y\": 2147483647,\n"
            "      \"width\": 0,\n"
            "      \"height\": 4294967295\n"
            "    },\n"
            "    \"focus\": {\n"
            "      \"x\": 1920,\n"
            "      \"y\": 0,\n"
            "      \"width\": 250,\n"
            "      \"height\": 200\n"
            "    },\n"
            "    \"habits-today\": {\n"
            "      \"x\": -5,\n"
            "      \"y\": 7,\n"
            "      \"width\": 300,\n"
            "      \"height\": 340\n"
            "    }\n"
            "  }\n"
            "}");
  // An empty Saved still writes both keys, with an empty array and an empty object on their own
  // lines.
  EXPECT_EQ(to_text(Saved{}).value(), "{\n  \"shown\": [],\n  \"places\": {}\n}");

  // Ids that name no kind are kept and escaped as JSON strings.
  Saved odd;
  odd.shown = {"a\"b\\c\n\x01"};
  EXPECT_EQ(to_text(odd).value(), "{\n  \"shown\": [\n    \"a\\\"b\\\\c\\n\\u0001\"\n  ],\n  \"places\": {}\n}");
  // Reading the written text back gives the same value, for the escaped id and for the sample with
  // its extreme numbers.
  EXPECT_EQ(from_text(*to_text(odd)), odd);
  EXPECT_EQ(from_text(*to_text(sample())), sample());

  // Text that is not UTF-8 cannot be written.
  Saved bad;
  // A lone 0xFF byte is not valid UTF-8, so to_text returns no value instead of text.
  bad.shown = {"\xff"};
  EXPECT_FALSE(to_text(bad));
}

TEST(WidgetFile, ReadFormTable) {
  Saved focus_at;
  focus_at.shown = {"focus"};
  focus_at.places["focus"] = {1, -2, 3, 4};
  Saved shown_only;
  // The reader keeps a repeated id and an id that names no kind, in their given order.
  shown_only.shown = {"focus", "focus", "nope"};
  const Saved empty;
  Saved later;
  later.places["focus"] = {5, 6, 7, 8};

  struct Case {
    const char* text;
    std::optional<Saved> want;  // nothing: the whole file counts as empty
  };
  // Two forms are accepted: an object with "shown" and "places" keys, or an array [shown, places]
  // whose places are four-number arrays [x, y, width, height]. An array with a third element is
  // rejected.
  const std::vector<Case> cases = {
      {"{}", empty},
      {" \n{\"shown\": [\"focus\"], \"places\": {\"focus\": {\"x\": 1, \"y\": -2, \"width\": 3, \"height\": 4}}}\t",
       focus_at},
      {R"([["focus"], {"focus": [1, -2, 3, 4]}])", focus_at},
      {R"({"places": {"focus": {"height": 4, "width": 3, "y": -2, "x": 1, "extra": [1]}}, "shown": ["focus"]})",
       focus_at},
      {R"({"shown": ["focus", "focus", "nope"]})", shown_only},
      {R"([["focus", "focus", "nope"]])", shown_only},
      {"[]", empty},
      {"[[], {}, 1]", std::nullopt},
      // Unknown keys are skipped whatever they hold, repeated keys inside included.
      {R"({"version": {"a": 1, "a": 2}, "other": [1.5]})", empty},
      // Among the places the later one counts, in both forms.
      {R"({"places": {"focus": [1, 2, 3, 4], "focus": [5, 6, 7, 8]}})", later},
      {R"([[], {"focus": [1, 2, 3, 4], "focus": [5, 6, 7, 8]}])", later},
      // A key given twice at the top level or inside a place.
      {R"({"shown": [], "shown": []})", std::nullopt},
      {R"({"places": {}, "places": {}})", std::nullopt},
      {R"({"places": {"focus": {"x": 1, "x": 1, "y": 2, "width": 3, "height": 4}}})", std::nullopt},
      // Numbers: integers only, within their ranges.
      {R"({"places": {"focus": [1.5, 0, 0, 0]}})", std::nullopt},
      {R"({"places": {"focus": [1.0, 0, 0, 0]}})", std::nullopt},
      {R"({"places": {"focus": [0, 0, 1e2, 0]}})", std::nullopt},
      {R"({"places": {"focus": [0, 0, -1, 0]}})", std::nullopt},
      {R"({"places": {"focus": [2147483648, 0, 0, 0]}})", std::nullopt},
      {R"({"places": {"focus": [0, -2147483649, 0, 0]}})", std::nullopt},
      {R"({"places": {"focus": [0, 0, 0, 4294967296]}})", std::nullopt},
      {R"({"places": {"focus": [0, 0, "1", 0]}})", std::nullopt},
      {R"({"places": {"focus": [0, 0, null, 0]}})", std::nullopt},
      // Missing or extra values.
      {R"({"places": {"focus": {"x": 1, "y": 2, "width": 3}}})", std::nullopt},
      {R"({"places": {"focus": [1, 2, 3]}})", std::nullopt},
      {R"({"places": {"focus": [1, 2, 3, 4, 5]}})", std::nullopt},
      // Wrong kinds of value.
      {R"({"shown": "focus"})", std::nullopt},
      {R"({"shown": [1]})", std::nullopt},
      {R"({"shown": null})", std::nullopt},
      {R"({"places": []})", std::nullopt},
      {"\"focus\"", std::nullopt},
      {"7", std::nullopt},
      // Not JSON, something after it, not UTF-8, nothing at all.
      {"{", std::nullopt},
      {"{} {}", std::nullopt},
      {"{\"shown\": [\"\xff\"]}", std::nullopt},
      {"", std::nullopt},
      // A byte-order mark is neither JSON nor whitespace.
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"\xEF\xBB\xBF{\"shown\": [\"focus\"]}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = from_text(c.text);
    // Presence is compared first and the value only when both sides have one; streaming the text
    // makes a failing case name itself.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }

  // The array form also takes the full int range for x and y and the full unsigned range for width
  // and height.
  Saved extremes;
  extremes.places["x"] = {-2147483647 - 1, 2147483647, 0, 4294967295u};
  EXPECT_EQ(from_text(R"({"places": {"x": [-2147483648, 2147483647, 0, 4294967295]}})"), extremes);
}

// Hostile files read as empty, at once, without holding memory for their
// size; only a regular file within the limit is read.
TEST(WidgetFile, OnlyASmallRegularFileIsRead) {
  // Every file lives in a fresh temporary directory, so the missing file and the special files
  // below exist only for this test.
  TempDir dir;
  Saved focus;
  focus.shown = {"focus"};
  const std::string text = to_text(focus).value();
  // Pads the text with trailing spaces to exactly size bytes. Trailing whitespace is valid after
  // JSON, so the padding alone never makes a file unreadable. size must be at least text.size().
  auto padded = [&text](std::size_t size) { return text + std::string(size - text.size(), ' '); };

  write_file(dir.path() + "/plain.json", text);
  write_file(dir.path() + "/at-limit.json", padded(kMaxFileBytes));
  write_file(dir.path() + "/over-limit.json", padded(kMaxFileBytes + 1));
  // A file twice the limit checks that reading gives up because of the size, without holding the
  // whole file in memory.
  write_file(dir.path() + "/2mib.json", padded(2 * kMaxFileBytes));
  write_file(dir.path() + "/bom.json", "\xEF\xBB\xBF" + text);
  // The 100000 nested arrays sit under a key the reader otherwise skips, so the empty result here
  // comes from the depth of the nesting alone.
  write_file(dir.path() + "/deep.json", "{\"shown\": [\"focus\"], \"x\": " + std::string(100000, '[') +
                                            std::string(100000, ']') + "}");
  // A FIFO with no writer; read_saved must not open it and wait.
  ASSERT_EQ(mkfifo((dir.path() + "/fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(symlink("plain.json", (dir.path() + "/link.json").c_str()), 0);
  ASSERT_EQ(symlink("fifo.json", (dir.path() + "/link-to-fifo.json").c_str()), 0);
  // A directory whose name looks like a data file.
  ASSERT_EQ(mkdir((dir.path() + "/folder.json").c_str(), 0700), 0);

  struct Case {
    std::string path;
    bool read;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/plain.json", true},
      {dir.path() + "/at-limit.json", true},
      {dir.path() + "/link.json", true},  // the writer keeps links, so the reader follows them
      {dir.path() + "/over-limit.json", false},
      {dir.path() + "/2mib.json", false},
      {dir.path() + "/bom.json", false},
      {dir.path() + "/deep.json", false},
      {dir.path() + "/fifo.json", false},  // no writer: opening it for reading would wait for one
      {dir.path() + "/link-to-fifo.json", false},
      {dir.path() + "/folder.json", false},
      {dir.path() + "/missing.json", false},
      {"/dev/zero", false},  // a device that never ends
  };
  for (const auto& c : cases) {
    // Each read is timed, so a read that blocks on the FIFO or reads an endless device fails this
    // check instead of passing.
    auto start = std::chrono::steady_clock::now();
    // An unreadable path gives an empty Saved rather than an error, so the caller starts from no
    // widgets.
    EXPECT_EQ(read_saved(c.path), c.read ? focus : Saved{}) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
  }
}

// A width below 220 is raised to 220 and a height below 180 to 180. Either side above 32767 is
// lowered to 32767, so a height of 32768 opens at 32767.
TEST(WidgetGeometry, OpeningSizeIsRaisedToTheMinimumAndKeptWithinWhatGtkTakes) {
  struct Case {
    std::uint32_t width, height;
    double want_width, want_height;
  };
  for (auto c : std::vector<Case>{{100, 100, 220, 180},
                                  {500, 600, 500, 600},
                                  {0, 0, 220, 180},
                                  {32767, 32768, 32767, 32767},
                                  {4294967295u, 4294967295u, 32767, 32767}}) {
    auto [w, h] = opening_size(Place{0, 0, c.width, c.height});
    EXPECT_EQ(w, c.want_width) << c.width;
    EXPECT_EQ(h, c.want_height) << c.height;
  }
}

// hide removes every occurrence of the id and keeps the other ids in their order.
TEST(WidgetFile, HideDropsEveryCopy) {
  Saved s;
  s.shown = {"focus", "today", "focus"};
  s.hide("focus");
  EXPECT_EQ(s.shown, std::vector<std::string>{"today"});
}

// The physical length is divided by the scale and rounded half away from zero. For example, 601 /
// 2 = 300.5 gives 301 and 599 / 2 = 299.5 gives 300, while 100 / 3 = 33.3 gives 33. The result is
// clamped to the uint32 range.
TEST(WidgetGeometry, LogicalSizeRoundsHalvesAwayFromZero) {
  EXPECT_EQ(logical_length(600, 2), 300u);
  EXPECT_EQ(logical_length(601, 2), 301u);  // 300.5
  EXPECT_EQ(logical_length(599, 2), 300u);  // 299.5
  EXPECT_EQ(logical_length(441, 1), 441u);
  EXPECT_EQ(logical_length(100, 3), 33u);
  EXPECT_EQ(logical_length(-4, 2), 0u);
  EXPECT_EQ(logical_length(1e12, 1), std::numeric_limits<std::uint32_t>::max());
  // A scale that is no positive normal number counts as 1.
  EXPECT_EQ(logical_length(301, 0), 301u);
  EXPECT_EQ(logical_length(301, -2), 301u);
  EXPECT_EQ(logical_length(301, std::nan("")), 301u);
  EXPECT_EQ(logical_length(301, std::numeric_limits<double>::infinity()), 301u);
}

TEST(WidgetGeometry, MonitorContainsItsLeftAndTopEdgesOnly) {
  // From the cases, the first four values act as left, top, width and height. The second monitor
  // covers x from 1920 up to, but not including, 3200, and y from -200 up to, but not including,
  // 824.
  const std::vector<fw::Monitor> monitors{{0, 0, 1920, 1080, 1}, {1920, -200, 1280, 1024, 2}};
  struct Case {
    int x, y;
    bool on;
  };
  for (auto c : std::vector<Case>{{0, 0, true},
                                  {1919, 1079, true},
                                  {1920, 0, true},  // the second monitor's left edge
                                  {1920, -200, true},
                                  {3199, 823, true},
                                  {3200, 0, false},
                                  {0, 1080, false},
                                  {-1, 0, false},
                                  {0, -1, false},
                                  {1920, 824, false},
                                  {1000, -1, false}})
    EXPECT_EQ(on_a_monitor(monitors, c.x, c.y), c.on) << c.x << "," << c.y;
  // With no monitors, no point is on a monitor.
  EXPECT_FALSE(on_a_monitor({}, 0, 0));
  // The monitor reaches the largest int. Measuring the smallest int against its left edge would
  // overflow an int, and this case checks the result does not wrap into a false match.
  EXPECT_FALSE(on_a_monitor({{2147483547, 0, 100, 100, 1}}, -2147483647 - 1, 0));
  EXPECT_TRUE(on_a_monitor({{2147483547, 0, 100, 100, 1}}, 2147483646, 0));
}

TEST(WidgetCommands, OpenTakesAppPathsOnly) {
  // An app path starts with exactly one slash; query strings, quotes and doubled slashes later in
  // the path are allowed.
  for (const char* path : {"/", "/tasks", "/task/42", "/calendar?date=2026-12-13&id=a%20b", "/a\"b", "/x//y"})
    EXPECT_TRUE(is_app_path(path)) << path;
  // Rejected: empty or relative paths, the protocol-relative "//", any backslash, leading
  // whitespace and full URLs.
  for (const char* path : {"", "tasks", "//host/x", "/a\\b", "\\tasks", "https://example.com/", " /tasks"})
    EXPECT_FALSE(is_app_path(path)) << path;

  // The path is inserted as a JSON string into the detail of an 'app:desktop-open' CustomEvent
  // dispatched on window.
  EXPECT_EQ(open_script("/"), "window.dispatchEvent(new CustomEvent('app:desktop-open', { detail: \"/\" }))");
  // Quotes and newlines are escaped, while "</script>" is left as it is.
  EXPECT_EQ(open_script("/a\"b</script>\n"),
            "window.dispatchEvent(new CustomEvent('app:desktop-open', { detail: \"/a\\\"b</script>\\n\" }))");
  // A truncated UTF-8 sequence produces no script at all.
  EXPECT_FALSE(open_script("/\xc3"));
}

TEST(WidgetKinds, LabelsNameKindsExactly) {
  // A label is "widget-" followed by a kind id, and the kind carries its own title, for example
  // "Today" for family-day.
  EXPECT_STREQ(kind_of_label("widget-focus")->id, "focus");
  EXPECT_STREQ(kind_of_label("widget-family-day")->title, "Today");
  // The match is exact: case-sensitive, with no trimming, no prefix match and no other separator.
  for (const char* label : {"main", "widget-", "widget-Focus", "widget-focus ", "widget-focusx", "widget:focus", "focus"})
    EXPECT_EQ(kind_of_label(label), nullptr) << label;
}

namespace {

// Hooks for the delayed writer that the test steps through by hand.
struct Steps {
  // Guards the counters below and is the mutex the condition variable waits with.
  std::mutex mu;
  std::condition_variable cv;
  // Count how many times each hook has been entered.
  int quiets = 0, writes = 0;
  // Cumulative limits: hook call number n returns only once the matching allowed count reaches n.
  int quiets_allowed = 0, writes_allowed = 0;

  // Each call takes the next number, wakes the test, then blocks until quiets_allowed covers it.
  // The lambda holds a shared_ptr, so Steps stays alive while the writer thread is inside the
  // hook.
  std::function<void()> quiet_hook(const std::shared_ptr<Steps>& self) {
    return [self] {
      std::unique_lock lock(self->mu);
      int mine = ++self->quiets;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->quiets_allowed >= mine; });
    };
  }
  std::function<void()> write_hook(const std::shared_ptr<Steps>& self) {
    return [self] {
      std::unique_lock lock(self->mu);
      int mine = ++self->writes;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->writes_allowed >= mine; });
    };
  }
  // Waits up to 20 seconds for pred under mu and returns false on timeout, so an ASSERT fails
  // instead of hanging the run.
  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }
  // Sets totals, not increments: allow(2, 1) lets the second quiet period and the first write
  // finish.
  void allow(int quiet, int write) {
    std::lock_guard lock(mu);
    quiets_allowed = quiet;
    writes_allowed = write;
    cv.notify_all();
  }
};

// Polls writer_running until the writer thread reports it has ended, for up to 20 seconds.
bool writer_stops(const WidgetState& state) {
  return testsupport::eventually([&] { return !state.writer_running.load(); }, std::chrono::seconds(20));
}

}  // namespace

TEST(WidgetWriter, BurstGivesOneWriteAfterAFullQuietPeriod) {
  auto state = std::make_shared<WidgetState>();
  auto steps = std::make_shared<Steps>();
  // Each event asks for a delayed write, passing the hooks that stand in for the write and for the
  // quiet wait.
  auto event = [&] { write_soon(state, steps->write_hook(steps), steps->quiet_hook(steps)); };

  event();
  // The writer thread is now blocked inside its first quiet period.
  ASSERT_TRUE(steps->wait_for([&] { return steps->quiets == 1; }));
  event();  // during the first quiet period: no second thread
  event();
  // Releasing the first quiet period lets the writer see the two changes that arrived during it.
  steps->allow(1, 0);
  // The change restarts the wait: a second full quiet period.
  ASSERT_TRUE(steps->wait_for([&] { return steps->quiets == 2; }));
  EXPECT_EQ(steps->writes, 0);
  // Lets the second quiet period end and the first write return.
  steps->allow(2, 1);
  ASSERT_TRUE(steps->wait_for([&] { return steps->writes == 1; }));
  ASSERT_TRUE(writer_stops(*state));
  // Locks mu before reading the counters one last time after the writer has stopped.
  std::lock_guard lock(steps->mu);
  EXPECT_EQ(steps->writes, 1);
  EXPECT_EQ(steps->quiets, 2);
}

TEST(WidgetWriter, ChangeDuringAWriteGivesASecondWriteAtOnce) {
  auto state = std::make_shared<WidgetState>();
  auto steps = std::make_shared<Steps>();
  auto event = [&] { write_soon(state, steps->write_hook(steps), steps->quiet_hook(steps)); };

  steps->allow(100, 0);  // quiet periods pass at once; writes wait
  event();
  // The first write has started and is blocked inside the write hook.
  ASSERT_TRUE(steps->wait_for([&] { return steps->writes == 1; }));
  event();  // while the file is written
  // Releasing the first write lets the writer notice the change that arrived during it.
  steps->allow(100, 1);
  ASSERT_TRUE(steps->wait_for([&] { return steps->writes == 2; }));
  // Lets the second write return so the writer thread can end.
  steps->allow(100, 2);
  ASSERT_TRUE(writer_stops(*state));
  std::lock_guard lock(steps->mu);
  EXPECT_EQ(steps->writes, 2);
  EXPECT_EQ(steps->quiets, 2);  // the second write came without a new quiet period
}
