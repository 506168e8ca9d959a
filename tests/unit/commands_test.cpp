// The command handler: the argument decoder, the name table, and what a call
// reaches and how it is answered, with serving functions that record what
// they were given. No display: the application handle is built from the
// framework's plain records.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "framework/detail.h"
#include "lib/commands.h"
#include "lib/decode.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using fw::Json;
using kestrune::commands::Mode;
namespace cmd = kestrune::commands;
namespace decode = kestrune::decode;

// ---------------------------------------------------------------------------
// The decoder

enum class Reader { Boolean, Text, U32, Colour, Actions, OptBoolean, OptText };

// Wraps a raw body so a case's payload can be told apart from a JSON string.
struct Bytes {
  std::string data;
};

// One reader applied to one key of a payload; the command name only appears in the rejection text.
struct DecodeCase {
  const char* name;
  const char* command;
  std::variant<Json, Bytes> payload;
  Reader reader;
  const char* key;
  // The value read (nothing given reads as null), or the rejection text.
  std::variant<Json, std::string> expect;
};

// Runs the chosen reader of Args and turns what it gives into JSON, so every case compares one
// way: a colour as a three-element array, actions as [action, title] pairs, and an absent optional
// as null. Rejections pass through as decode::Rejection.
Json read_as_json(const decode::Args& args, Reader reader, const char* key) {
  switch (reader) {
    case Reader::Boolean:
      return args.boolean(key);
    case Reader::Text:
      return args.text(key);
    case Reader::U32:
      return args.u32(key);
    case Reader::Colour: {
      auto c = args.colour(key);
      return Json::array({c[0], c[1], c[2]});
    }
    case Reader::Actions: {
      Json out = Json::array();
      for (const auto& a : args.actions(key)) out.push_back({a.action, a.title});
      return out;
    }
    case Reader::OptBoolean: {
      auto v = args.optional_boolean(key);
      return v ? Json(*v) : Json();
    }
    case Reader::OptText: {
      auto v = args.optional_text(key);
      return v ? Json(*v) : Json();
    }
  }
  // Reached only for a value outside the enumeration, since every listed case returns.
  return Json();
}

// For example invalid("enabled", "set_tray_mode", "x") gives "invalid args `enabled` for command
// `set_tray_mode`: x".
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
std::string missing(const std::string& key, const std::string& command) {
  // The reason names the command and key again, so the whole text holds each of them twice.
  return invalid(key, command, "command " + command + " missing required key " + key);
}
std::string bytes_payload(const std::string& key, const std::string& command) {
  // The text any value reader gives when the call carried raw bytes instead of JSON.
  return invalid(key, command,
                 "command " + command + " expected a value for key " + key + " but the IPC call used a bytes payload");
}

const std::string kColourWanted = "an array of three integers from 0 to 255";
const std::string kChannelWanted = "an integer from 0 to 255";
const std::string kU32Wanted = "an unsigned 32-bit integer";

const std::vector<DecodeCase>& decode_cases() {
  // Built once, on the first call. Keys match case-sensitively. A payload that is not an object
  // makes every key absent: a required key is missing and an optional one reads as null. A byte
  // payload rejects even optional keys. 7.0 is rejected as floating point although it is whole. A
  // colour needs exactly three integers from 0 to 255, and an action is an object with action and
  // title, extra keys ignored, or a two-element array.
  static const std::vector<DecodeCase> cases = {
      // Booleans, and the rules every key follows.
      {"bool true", "set_tray_mode", Json{{"enabled", true}}, Reader::Boolean, "enabled", Json(true)},
      {"bool false, extra key ignored", "set_tray_mode", Json{{"enabled", false}, {"zzz", "x"}}, Reader::Boolean,
       "enabled", Json(false)},
      {"bool from a string", "set_tray_mode", Json{{"enabled", "x"}}, Reader::Boolean, "enabled",
       invalid("enabled", "set_tray_mode", "invalid type: string \"x\", expected a boolean")},
      {"bool from an integer", "set_tray_mode", Json{{"enabled", 1}}, Reader::Boolean, "enabled",
       invalid("enabled", "set_tray_mode", "invalid type: integer `1`, expected a boolean")},
      {"required key absent (empty object)", "set_tray_mode", Json::object(), Reader::Boolean, "enabled",
       missing("enabled", "set_tray_mode")},
      {"required key null", "set_tray_mode", Json{{"enabled", nullptr}}, Reader::Boolean, "enabled",
       invalid("enabled", "set_tray_mode", "invalid type: null, expected a boolean")},
      {"key differing in case is absent", "set_tray_mode", Json{{"Enabled", true}}, Reader::Boolean, "enabled",
       missing("enabled", "set_tray_mode")},
      {"payload an array: every key absent", "set_tray_mode", Json::array({true}), Reader::Boolean, "enabled",
       missing("enabled", "set_tray_mode")},
      {"payload null: every key absent", "set_tray_mode", Json(), Reader::Boolean, "enabled",
       missing("enabled", "set_tray_mode")},
      {"payload raw bytes", "set_tray_mode", Bytes{"{\"enabled\":true}"}, Reader::Boolean, "enabled",
       bytes_payload("enabled", "set_tray_mode")},

      // Texts.
      {"text", "open_link", Json{{"url", "https://a.example/"}}, Reader::Text, "url", Json("https://a.example/")},
      {"empty text", "open_link", Json{{"url", ""}}, Reader::Text, "url", Json("")},
      {"text from a number", "open_link", Json{{"url", 5}}, Reader::Text, "url",
       invalid("url", "open_link", "invalid type: integer `5`, expected a string")},
      {"text from an object", "open_link", Json{{"url", Json::object()}}, Reader::Text, "url",
       invalid("url", "open_link", "invalid type: map, expected a string")},
      {"text from an array", "open_link", Json{{"url", Json::array()}}, Reader::Text, "url",
       invalid("url", "open_link", "invalid type: sequence, expected a string")},
      {"text from a boolean", "open_link", Json{{"url", false}}, Reader::Text, "url",
       invalid("url", "open_link", "invalid type: boolean `false`, expected a string")},

      // Unsigned 32-bit.
      {"u32 0", "session_saved", Json{{"session", 0}}, Reader::U32, "session", Json(0)},
      {"u32 largest", "session_saved", Json{{"session", 4294967295u}}, Reader::U32, "session", Json(4294967295u)},
      {"u32 one past", "session_saved", Json{{"session", 4294967296u}}, Reader::U32, "session",
       invalid("session", "session_saved", "invalid value: integer `4294967296`, expected " + kU32Wanted)},
      {"u32 -1", "session_saved", Json{{"session", -1}}, Reader::U32, "session",
       invalid("session", "session_saved", "invalid value: integer `-1`, expected " + kU32Wanted)},
      {"u32 1.5", "session_saved", Json{{"session", 1.5}}, Reader::U32, "session",
       invalid("session", "session_saved", "invalid type: floating point `1.5`, expected " + kU32Wanted)},
      {"u32 7.0 is a fraction too", "session_saved", Json::parse(R"({"session":7.0})"), Reader::U32, "session",
       invalid("session", "session_saved", "invalid type: floating point `7.0`, expected " + kU32Wanted)},
      {"u32 from a string", "session_saved", Json{{"session", "7"}}, Reader::U32, "session",
       invalid("session", "session_saved", "invalid type: string \"7\", expected " + kU32Wanted)},
      {"u32 null", "session_saved", Json{{"session", nullptr}}, Reader::U32, "session",
       invalid("session", "session_saved", "invalid type: null, expected " + kU32Wanted)},
      {"u32 missing", "session_saved", Json::object(), Reader::U32, "session", missing("session", "session_saved")},

      // Colours.
      {"colour", "set_title_bar_colors", Json{{"caption", {0, 128, 255}}}, Reader::Colour, "caption",
       Json::array({0, 128, 255})},
      {"colour as the page sends it", "set_title_bar_colors", Json::parse(R"({"caption":[255,0,7]})"), Reader::Colour,
       "caption", Json::array({255, 0, 7})},
      {"colour of two", "set_title_bar_colors", Json{{"caption", {1, 2}}}, Reader::Colour, "caption",
       invalid("caption", "set_title_bar_colors", "invalid length 2, expected " + kColourWanted)},
      {"colour of four", "set_title_bar_colors", Json{{"caption", {1, 2, 3, 4}}}, Reader::Colour, "caption",
       invalid("caption", "set_title_bar_colors", "invalid length 4, expected " + kColourWanted)},
      {"colour element 256", "set_title_bar_colors", Json{{"caption", {1, 256, 3}}}, Reader::Colour, "caption",
       invalid("caption", "set_title_bar_colors", "invalid value: integer `256`, expected " + kChannelWanted)},
      {"colour element -1", "set_title_bar_colors", Json{{"caption", {1, 2, -1}}}, Reader::Colour, "caption",
       invalid("caption", "set_title_bar_colors", "invalid value: integer `-1`, expected " + kChannelWanted)},
      {"colour element a text", "set_title_bar_colors", Json{{"caption", {1, "2", 3}}}, Reader::Colour, "caption",
       invalid("caption", "set_title_bar_colors", "invalid type: string \"2\", expected " + kChannelWanted)},
      {"colour element a fraction", "set_title_bar_colors", Json{{"caption", {1, 2, 0.5}}}, Reader::Colour, "caption",
       invalid("caption", "set_title_bar_colors", "invalid type: floating point `0.5`, expected " + kChannelWanted)},
      {"colour as a text", "set_title_bar_colors", Json{{"caption", "#fff"}}, Reader::Colour, "caption",
       invalid("caption", "set_title_bar_colors", "invalid type: string \"#fff\", expected " + kColourWanted)},

      // Notification actions.
      {"actions empty", "show_notification", Json{{"actions", Json::array()}}, Reader::Actions, "actions",
       Json::array()},
      {"actions as records, other keys ignored", "show_notification",
       Json{{"actions", {{{"action", "snooze"}, {"title", "Later"}, {"icon", 3}}}}}, Reader::Actions, "actions",
       Json::array({{"snooze", "Later"}})},
      {"actions as pairs", "show_notification", Json{{"actions", Json::array({Json::array({"done", "Done"}), Json::array({"__closed", "x"})})}},
       Reader::Actions, "actions", Json::array({{"done", "Done"}, {"__closed", "x"}})},
      {"action without title", "show_notification", Json{{"actions", {{{"action", "a"}}}}}, Reader::Actions,
       "actions", invalid("actions", "show_notification", "missing field `title`")},
      {"action without action", "show_notification", Json{{"actions", {{{"title", "A"}}}}}, Reader::Actions,
       "actions", invalid("actions", "show_notification", "missing field `action`")},
      {"action id a number", "show_notification", Json{{"actions", {{{"action", 1}, {"title", "A"}}}}},
       Reader::Actions, "actions", invalid("actions", "show_notification", "invalid type: integer `1`, expected a string")},
      {"action title null", "show_notification", Json{{"actions", {{{"action", "a"}, {"title", nullptr}}}}},
       Reader::Actions, "actions", invalid("actions", "show_notification", "invalid type: null, expected a string")},
      {"action pair of one", "show_notification", Json{{"actions", {Json::array({"a"})}}}, Reader::Actions, "actions",
       invalid("actions", "show_notification", "invalid length 1, expected struct NotificationAction with 2 elements")},
      {"action pair of three", "show_notification", Json{{"actions", {{"a", "b", "c"}}}}, Reader::Actions, "actions",
       invalid("actions", "show_notification", "invalid length 3, expected fewer elements in array")},
      {"action a plain text", "show_notification", Json{{"actions", {"a"}}}, Reader::Actions, "actions",
       invalid("actions", "show_notification",
               "invalid type: string \"a\", expected struct NotificationAction")},
      {"actions an object", "show_notification", Json{{"actions", Json::object()}}, Reader::Actions, "actions",
       invalid("actions", "show_notification", "invalid type: map, expected a list of notification actions")},
      {"actions null", "show_notification", Json{{"actions", nullptr}}, Reader::Actions, "actions",
       invalid("actions", "show_notification", "invalid type: null, expected a list of notification actions")},
      {"actions missing", "show_notification", Json{{"title", "t"}}, Reader::Actions, "actions",
       missing("actions", "show_notification")},

      // Optional keys.
      {"optional absent", "show_notification", Json::object(), Reader::OptBoolean, "openOnClick", Json()},
      {"optional null", "show_notification", Json{{"openOnClick", nullptr}}, Reader::OptBoolean, "openOnClick",
       Json()},
      {"optional given", "show_notification", Json{{"openOnClick", false}}, Reader::OptBoolean, "openOnClick",
       Json(false)},
      {"optional of a wrong type", "show_notification", Json{{"openOnClick", "yes"}}, Reader::OptBoolean,
       "openOnClick", invalid("openOnClick", "show_notification", "invalid type: string \"yes\", expected a boolean")},
      {"optional, payload not an object", "show_notification", Json(3), Reader::OptBoolean, "again", Json()},
      {"optional, raw bytes", "show_notification", Bytes{""}, Reader::OptBoolean, "again",
       bytes_payload("again", "show_notification")},
      {"optional text", "show_notification", Json{{"replaces", "tag-1"}}, Reader::OptText, "replaces", Json("tag-1")},
      {"optional text null", "show_notification", Json{{"replaces", nullptr}}, Reader::OptText, "replaces", Json()},
      {"optional text a number", "show_notification", Json{{"replaces", 2}}, Reader::OptText, "replaces",
       invalid("replaces", "show_notification", "invalid type: integer `2`, expected a string")},
  };
  // Returned by reference to the static, so the cases are never copied.
  return cases;
}

TEST(CommandArgs, DecodeTable) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    // Raw bytes go in as the byte-string alternative of Payload, anything else as JSON.
    decode::Payload payload = std::holds_alternative<Bytes>(c.payload)
                                  ? decode::Payload(std::get<Bytes>(c.payload).data)
                                  : decode::Payload(std::get<Json>(c.payload));
    decode::Args args(c.command, payload);
    // With an expected value, any rejection is a failure; with an expected text, an acceptance is
    // a failure and the message must match exactly.
    if (const auto* want = std::get_if<Json>(&c.expect)) {
      try {
        EXPECT_EQ(read_as_json(args, c.reader, c.key), *want);
      } catch (const decode::Rejection& e) {
        ADD_FAILURE() << "rejected: " << e.what();
      }
    } else {
      try {
        Json got = read_as_json(args, c.reader, c.key);
        ADD_FAILURE() << "accepted: " << got.dump();
      } catch (const decode::Rejection& e) {
        EXPECT_EQ(e.what(), std::get<std::string>(c.expect));
      }
    }
  }
}

TEST(CommandArgs, DescribesValuesLikeTheReaderNamesThem) {
  // Strings are quoted with JSON-style escapes, and booleans and integers go in backticks. The
  // largest unsigned 64-bit value is printed in full, not as a signed or floating value.
  EXPECT_EQ(decode::describe(Json("say \"hi\"\n")), R"(string "say \"hi\"\n")");
  // Bytes that are not UTF-8 still give a printable reason.
  EXPECT_EQ(decode::describe(Json(std::string("a\xff"))), "string \"a\xEF\xBF\xBD\"");
  EXPECT_EQ(decode::describe(Json(true)), "boolean `true`");
  EXPECT_EQ(decode::describe(Json(-3)), "integer `-3`");
  EXPECT_EQ(decode::describe(Json(18446744073709551615u)), "integer `18446744073709551615`");
}

// ---------------------------------------------------------------------------
// The name table

TEST(CommandNames, SeventeenExactNames) {
  // Six immediate and eleven background commands; every name must be known and have its mode.
  const std::vector<std::pair<const char*, Mode>> names = {
      {"quit_app", Mode::Immediate},           {"set_tray_mode", Mode::Immediate},
      {"set_title_bar_colors", Mode::Immediate}, {"desktop_widget_add_task", Mode::Immediate},
      {"desktop_widget_open", Mode::Immediate},  {"close_desktop_widget", Mode::Immediate},
      {"install_update", Mode::Background},      {"ready_update", Mode::Background},
      {"update_version", Mode::Background},      {"session_saved", Mode::Background},
      {"show_snap_layouts", Mode::Background},   {"save_download", Mode::Background},
      {"show_notification", Mode::Background},   {"open_other_app", Mode::Background},
      {"open_link", Mode::Background},           {"lesson_media_bytes", Mode::Background},
      {"drop_lesson_media", Mode::Background},
  };
  for (const auto& [name, mode] : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cmd::mode_of(name).has_value());
    EXPECT_EQ(*cmd::mode_of(name), mode);
  }
  // Near misses are all unknown, so lookup is by exact bytes: another case, blanks around, one
  // letter short or extra, dashes for underscores, a trailing slash, or a trailing NUL. That last
  // name is built with its length, 9, so the NUL is kept.
  const std::vector<std::string> unknown = {
      "Quit_app",     "QUIT_APP",        "quit_app ",  " quit_app",     "quit",
      "quit_ap",      "quit_appx",       "",           "open",          "add-task",
      std::string("quit_app\0", 9),      "desktop_widget_add_tasks" /* 24 bytes */,
      "plugin:app|version",              "session-saved", "show_notification/", "widget:focus",
  };
  for (const auto& name : unknown) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cmd::mode_of(name).has_value());
  }
}

// ---------------------------------------------------------------------------
// Dispatch

// What one call was answered with, and how often.
struct Answers {
  // Guards every field; the reply callbacks fill them from whatever thread answers, and the
  // condition variable is notified after each answer.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> values;
  std::vector<std::string> errors;
  std::thread::id answered_on;

  std::size_t count() {
    std::lock_guard lock(mu);
    return values.size() + errors.size();
  }
  // True once at least one answer, value or error, has come within the limit.
  bool wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return !values.empty() || !errors.empty(); });
  }
};

// What the serving functions were handed, one line per call, and on which
// thread they ran.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
  // Line and thread are added under one lock, so threads[i] is where lines[i] ran.
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    threads.push_back(std::this_thread::get_id());
  }
  // Returns a copy taken under the lock, safe to compare while background tasks may still add
  // lines.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

std::string colour_text(const decode::Colour& c) {
  // Gives "1,2,3" for {1, 2, 3}.
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// "-" stands for absent, so an empty text and a missing one differ in a notification line.
std::string opt_text(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "-"; }

// Serving functions that write down what they were given. Each background
// function gives the outcome set for it (null by default).
std::shared_ptr<cmd::Services> recording_services(const std::shared_ptr<Log>& log,
                                                   std::map<std::string, std::function<fw::Outcome()>> outcomes) {
  // A function stored for the name gives the outcome, and may block or throw, which dispatch has
  // to deal with; otherwise Outcome::ok() answers null.
  auto out = [outcomes](const std::string& name) {
    auto it = outcomes.find(name);
    return it == outcomes.end() ? fw::Outcome::ok() : it->second();
  };
  auto s = std::make_shared<cmd::Services>();
  s->quit_app = [log](const fw::AppHandle&) { log->add("quit_app"); };
  s->set_tray_mode = [log](const fw::AppHandle&, kestrune::tray::TrayMode& m, bool on) {
    // Writes into the managed TrayMode it is handed, so a stored mode shows the call got this far.
    m.enabled = on;
    log->add(std::string("set_tray_mode ") + (on ? "true" : "false"));
  };
  s->set_title_bar_colors = [log](const fw::Window& w, const decode::Colour& cap, const decode::Colour& text, bool dark) {
    log->add("set_title_bar_colors " + w.label() + " " + colour_text(cap) + " " + colour_text(text) + " " +
             (dark ? "dark" : "light"));
  };
  s->desktop_widget_add_task = [log](const fw::AppHandle&) { log->add("desktop_widget_add_task"); };
  s->desktop_widget_open = [log, outcomes](const fw::AppHandle&, const std::string& path) {
    // "throw" names no command; its presence in outcomes only makes this function throw before it
    // logs.
    if (outcomes.count("throw")) throw std::runtime_error("open went wrong");
    log->add("desktop_widget_open " + path);
  };
  s->close_desktop_widget = [log](const fw::Window& w) { log->add("close_desktop_widget " + w.label()); };
  s->install_update = [log, out](const fw::AppHandle&, kestrune::update::PendingUpdate&, const std::string& v) {
    log->add("install_update " + v);
    return out("install_update");
  };
  s->ready_update = [log, out](const fw::AppHandle&, kestrune::update::PendingUpdate&) {
    log->add("ready_update");
    return out("ready_update");
  };
  s->update_version = [log, out](const fw::AppHandle&) {
    log->add("update_version");
    return out("update_version");
  };
  s->session_saved = [log](std::uint32_t n) { log->add("session_saved " + std::to_string(n)); };
  s->show_snap_layouts = [log](const fw::Window& w) { log->add("show_snap_layouts " + w.label()); };
  s->save_download = [log, out](const fw::AppHandle&, const decode::Payload& p, const fw::Headers& headers) {
    // Logs the payload kind with its size or JSON text, then each header as key=value.
    std::string line = "save_download ";
    if (const auto* bytes = std::get_if<std::string>(&p))
      line += "bytes " + std::to_string(bytes->size());
    else
      line += "json " + std::get<Json>(p).dump();
    for (const auto& [k, v] : headers) line += " " + k + "=" + v;
    log->add(line);
    return out("save_download");
  };
  s->show_notification = [log, out](const fw::AppHandle&, const kestrune::notify::Request& r,
                                     kestrune::notify::Done done) {
    std::string line = "show_notification " + r.title + "|" + r.body + "|";
    for (const auto& a : r.actions) line += a.action + ":" + a.title + ";";
    line += "|" + opt_text(r.open_on_click) + "|" + opt_text(r.replaces) + "|" + opt_text(r.again);
    log->add(line);
    // Answers through done instead of returning, with the outcome set for show_notification.
    done(out("show_notification"));
  };
  s->open_other_app = [log, out](const fw::AppHandle&, const std::string& url) {
    log->add("open_other_app " + url);
    return out("open_other_app");
  };
  s->open_link = [log, out](const fw::AppHandle&, const std::string& url) {
    log->add("open_link " + url);
    return out("open_link");
  };
  s->lesson_media_bytes = [log](const fw::AppHandle&) {
    log->add("lesson_media_bytes");
    // Above 32 bits, so the answer must keep the full 64-bit number.
    return std::uint64_t{12345678901};
  };
  s->drop_lesson_media = [log](const fw::AppHandle&) { log->add("drop_lesson_media"); };
  return s;
}

// An application handle without a display: the framework's plain records,
// with the two managed states the commands use and the windows "main" and
// "widget-focus".
class Dispatch : public ::testing::Test {
 protected:
  // core_ is declared before app_, so it is built first and app_ gets a live core. The windows are
  // put straight into the core's table by label, with no display.
  Dispatch() : core_(std::make_shared<fw::detail::AppCore>()), app_(core_) {
    // The two states a command reaches by type; a later app_.state<TrayMode>() fetches this same
    // object.
    app_.manage(std::make_shared<kestrune::tray::TrayMode>());
    app_.manage(std::make_shared<kestrune::update::PendingUpdate>());
    for (const char* label : {"main", "widget-focus"}) {
      auto w = std::make_shared<fw::detail::WindowData>();
      w->label = label;
      core_->windows[label] = w;
    }
  }

  struct Sent {
    bool handled;
    std::shared_ptr<Answers> answers;
  };

  // The reply records each value or error with the thread it came on and wakes waiters. answers is
  // shared with the callbacks so it outlives a background task, and handled says whether dispatch
  // took the name.
  Sent send(const std::string& command, decode::Payload payload, std::shared_ptr<const cmd::Services> services,
            const std::string& window = "main", fw::Headers headers = {}) {
    auto answers = std::make_shared<Answers>();
    cmd::Reply reply{[answers](const Json& v) {
                       std::lock_guard lock(answers->mu);
                       answers->values.push_back(v);
                       answers->answered_on = std::this_thread::get_id();
                       answers->cv.notify_all();
                     },
                     [answers](const std::string& e) {
                       std::lock_guard lock(answers->mu);
                       answers->errors.push_back(e);
                       answers->answered_on = std::this_thread::get_id();
                       answers->cv.notify_all();
                     }};
    cmd::Call call{command, std::move(payload), std::move(headers), window, std::move(reply)};
    bool handled = cmd::dispatch(app_, std::move(call), std::move(services));
    return {handled, answers};
  }

  std::shared_ptr<fw::detail::AppCore> core_;
  fw::AppHandle app_;
};

// Defaults: the call comes from "main", has no headers, and each background function answers ok,
// which is null.
struct DispatchCase {
  const char* name;
  const char* command;
  std::variant<Json, Bytes> payload;
  std::variant<Json, std::string> expect;  // the answer's value, or the rejection text
  std::vector<std::string> calls;          // what reached the serving functions
  const char* window = "main";
  fw::Headers headers = {};
  std::map<std::string, std::function<fw::Outcome()>> outcomes = {};
};

const std::vector<DispatchCase>& dispatch_cases() {
  using fw::Outcome;
  // When decoding fails, no serving function runs. quit_app ignores its payload, even raw bytes.
  // set_title_bar_colors reads caption, text and dark in that order, so the first failing key
  // decides. A window label with no window gives "window not found". The text of a thrown
  // exception, or of a failed outcome, becomes the error.
  static const std::vector<DispatchCase> cases = {
      {"quit_app with extra keys", "quit_app", Json{{"why", "saved"}}, Json(), {"quit_app"}},
      {"quit_app with raw bytes", "quit_app", Bytes{"x"}, Json(), {"quit_app"}},
      {"set_tray_mode off, extra key ignored", "set_tray_mode", Json{{"enabled", false}, {"other", 1}}, Json(),
       {"set_tray_mode false"}},
      {"set_tray_mode from a text", "set_tray_mode", Json{{"enabled", "false"}},
       invalid("enabled", "set_tray_mode", "invalid type: string \"false\", expected a boolean"), {}},
      {"set_tray_mode with an empty object", "set_tray_mode", Json::object(), missing("enabled", "set_tray_mode"), {}},
      {"set_title_bar_colors", "set_title_bar_colors",
       Json{{"caption", {1, 2, 3}}, {"text", {250, 251, 252}}, {"dark", true}}, Json(),
       {"set_title_bar_colors main 1,2,3 250,251,252 dark"}},
      {"set_title_bar_colors from a widget acts on the widget", "set_title_bar_colors",
       Json{{"caption", {0, 0, 0}}, {"text", {0, 0, 0}}, {"dark", false}}, Json(),
       {"set_title_bar_colors widget-focus 0,0,0 0,0,0 light"}, "widget-focus"},
      {"set_title_bar_colors, caption of two: no theme even with dark valid", "set_title_bar_colors",
       Json{{"caption", {1, 2}}, {"text", {1, 2, 3}}, {"dark", true}},
       invalid("caption", "set_title_bar_colors", "invalid length 2, expected " + kColourWanted), {}},
      {"set_title_bar_colors, element 256", "set_title_bar_colors",
       Json{{"caption", {1, 2, 3}}, {"text", {256, 0, 0}}, {"dark", true}},
       invalid("text", "set_title_bar_colors", "invalid value: integer `256`, expected " + kChannelWanted), {}},
      {"set_title_bar_colors: the first failing key decides", "set_title_bar_colors",
       Json{{"text", "x"}, {"dark", "y"}}, missing("caption", "set_title_bar_colors"), {}},
      {"set_title_bar_colors from a window that is gone", "set_title_bar_colors", Json::object(),
       std::string("window not found"), {}, "widget-habits-today"},
      {"desktop_widget_add_task from the main window", "desktop_widget_add_task", Json::object(), Json(),
       {"desktop_widget_add_task"}},
      {"desktop_widget_open", "desktop_widget_open", Json{{"path", "/tasks?x=1"}}, Json(),
       {"desktop_widget_open /tasks?x=1"}, "widget-focus"},
      {"desktop_widget_open without a path", "desktop_widget_open", Json{{"url", "/"}},
       missing("path", "desktop_widget_open"), {}},
      {"desktop_widget_open whose serving function throws", "desktop_widget_open", Json{{"path", "/"}},
       std::string("open went wrong"), {}, "main", {}, {{"throw", [] { return fw::Outcome::ok(); }}}},
      {"close_desktop_widget from the main window", "close_desktop_widget", Json::object(), Json(),
       {"close_desktop_widget main"}},
      {"close_desktop_widget from a widget", "close_desktop_widget", Json::object(), Json(),
       {"close_desktop_widget widget-focus"}, "widget-focus"},
      {"session_saved largest", "session_saved", Json{{"session", 4294967295u}}, Json(), {"session_saved 4294967295"}},
      {"session_saved -1", "session_saved", Json{{"session", -1}},
       invalid("session", "session_saved", "invalid value: integer `-1`, expected " + kU32Wanted), {}},
      {"session_saved 1.5", "session_saved", Json{{"session", 1.5}},
       invalid("session", "session_saved", "invalid type: floating point `1.5`, expected " + kU32Wanted), {}},
      {"session_saved a text", "session_saved", Json{{"session", "3"}},
       invalid("session", "session_saved", "invalid type: string \"3\", expected " + kU32Wanted), {}},
      {"session_saved null", "session_saved", Json{{"session", nullptr}},
       invalid("session", "session_saved", "invalid type: null, expected " + kU32Wanted), {}},
      {"session_saved without session", "session_saved", Json::object(), missing("session", "session_saved"), {}},
      {"session_saved with raw bytes", "session_saved", Bytes{"7"}, bytes_payload("session", "session_saved"), {}},
      {"show_notification without actions", "show_notification", Json{{"title", "T"}, {"body", "B"}},
       missing("actions", "show_notification"), {}},
      {"show_notification, actions empty, openOnClick null", "show_notification",
       Json{{"title", "T"}, {"body", "B"}, {"actions", Json::array()}, {"openOnClick", nullptr}}, Json(),
       {"show_notification T|B||-|-|-"}},
      {"show_notification with everything", "show_notification",
       Json{{"title", "T"},
            {"body", ""},
            {"actions", Json::array({{{"action", "done"}, {"title", "Done"}}, Json::array({"later", "Later"})})},
            {"openOnClick", true},
            {"replaces", "task-9"},
            {"again", false}},
       Json("done"), {"show_notification T||done:Done;later:Later;|true|task-9|false"}, "main", {},
       {{"show_notification", [] { return fw::Outcome::ok("done"); }}}},
      {"show_notification: title is read before body", "show_notification",
       Json{{"body", 1}, {"actions", Json::array()}}, missing("title", "show_notification"), {}},
      {"show_notification, a bad optional key after good ones", "show_notification",
       Json{{"title", "T"}, {"body", "B"}, {"actions", Json::array()}, {"again", 1}},
       invalid("again", "show_notification", "invalid type: integer `1`, expected a boolean"), {}},
      {"show_notification failing", "show_notification", Json{{"title", "T"}, {"body", "B"}, {"actions", Json::array()}},
       std::string("org.freedesktop.Notifications was not provided by any .service files"),
       {"show_notification T|B||-|-|-"}, "main", {},
       {{"show_notification",
         [] { return fw::Outcome::fail("org.freedesktop.Notifications was not provided by any .service files"); }}}},
      {"save_download: a JSON payload reaches the saver unchanged", "save_download", Json{{"name", "a.txt"}},
       std::string("The file's bytes did not arrive."), {"save_download json {\"name\":\"a.txt\"}"}, "main", {},
       {{"save_download", [] { return fw::Outcome::fail("The file's bytes did not arrive."); }}}},
      {"save_download: bytes and headers reach the saver", "save_download", Bytes{std::string("a\0b\xff", 4)},
       Json("/home/u/Downloads/a b.txt"), {"save_download bytes 4 x-file-name=a%20b.txt content-type=text/plain"},
       "main", {{"x-file-name", "a%20b.txt"}, {"content-type", "text/plain"}},
       {{"save_download", [] { return fw::Outcome::ok("/home/u/Downloads/a b.txt"); }}}},
      {"open_link failing passes its text on", "open_link", Json{{"url", "javascript:alert(1)"}},
       std::string("This link does not open from the app."), {"open_link javascript:alert(1)"}, "main", {},
       {{"open_link", [] { return fw::Outcome::fail("This link does not open from the app."); }}}},
      {"open_other_app without url", "open_other_app", Json::object(), missing("url", "open_other_app"), {}},
      {"open_other_app whose function throws", "open_other_app", Json{{"url", "zoommtg:x"}}, std::string("boom"),
       {"open_other_app zoommtg:x"}, "main", {},
       {{"open_other_app", []() -> fw::Outcome { throw std::runtime_error("boom"); }}}},
      {"lesson_media_bytes answers a number", "lesson_media_bytes", Json::object(), Json(12345678901u),
       {"lesson_media_bytes"}},
      {"drop_lesson_media answers null", "drop_lesson_media", Bytes{""}, Json(), {"drop_lesson_media"}},
      {"update_version", "update_version", Json::object(), Json("0.9.0"), {"update_version"}, "main", {},
       {{"update_version", [] { return fw::Outcome::ok("0.9.0"); }}}},
      {"ready_update with nothing ready", "ready_update", Json::object(), Json(), {"ready_update"}},
      {"install_update with no such update", "install_update", Json{{"version", "0.9.0"}}, std::string("no update"),
       {"install_update 0.9.0"}, "main", {}, {{"install_update", [] { return fw::Outcome::fail("no update"); }}}},
      {"install_update with a numeric version", "install_update", Json{{"version", 9}},
       invalid("version", "install_update", "invalid type: integer `9`, expected a string"), {}},
      {"show_snap_layouts from a widget", "show_snap_layouts", Json::object(), Json(),
       {"show_snap_layouts widget-focus"}, "widget-focus"},
  };
  return cases;
}

TEST_F(Dispatch, CallsReachTheirCommandAndAreAnsweredOnce) {
  const auto here = std::this_thread::get_id();
  for (const auto& c : dispatch_cases()) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<Log>();
    auto services = recording_services(log, c.outcomes);
    decode::Payload payload = std::holds_alternative<Bytes>(c.payload)
                                  ? decode::Payload(std::get<Bytes>(c.payload).data)
                                  : decode::Payload(std::get<Json>(c.payload));
    // Every case must use a known name; the mode decides which checks follow.
    auto mode = cmd::mode_of(c.command);
    ASSERT_TRUE(mode);
    auto sent = send(c.command, std::move(payload), services, c.window, c.headers);
    ASSERT_TRUE(sent.handled);
    if (*mode == Mode::Immediate) {
      // An immediate command has answered by the time dispatch returns, with no waiting.
      EXPECT_EQ(sent.answers->count(), 1u) << "answered before the handler returned";
    }
    ASSERT_TRUE(sent.answers->wait());
    // A second answer would come from the same task right after the first.
    std::this_thread::sleep_for(20ms);
    // Held for the remaining checks, so a late second answer cannot slip in between them.
    std::lock_guard lock(sent.answers->mu);
    EXPECT_EQ(sent.answers->values.size() + sent.answers->errors.size(), 1u);
    if (const auto* want = std::get_if<Json>(&c.expect)) {
      ASSERT_EQ(sent.answers->values.size(), 1u) << ::testing::PrintToString(sent.answers->errors);
      EXPECT_EQ(sent.answers->values[0], *want);
    } else {
      ASSERT_EQ(sent.answers->errors.size(), 1u) << Json(sent.answers->values).dump();
      EXPECT_EQ(sent.answers->errors[0], std::get<std::string>(c.expect));
    }
    EXPECT_EQ(log->snapshot(), c.calls);
    // Immediate commands run and answer on the calling (main) thread;
    // background ones on a task of the runtime.
    if (*mode == Mode::Immediate) {
      EXPECT_EQ(sent.answers->answered_on, here);
      // Where no serving function ran, threads is empty and this check holds trivially.
      for (auto t : log->threads) EXPECT_EQ(t, here);
    } else {
      EXPECT_NE(sent.answers->answered_on, here);
      for (auto t : log->threads) EXPECT_NE(t, here);
    }
  }
}

TEST_F(Dispatch, UnknownNamesAreHandedBackUnanswered) {
  auto log = std::make_shared<Log>();
  auto services = recording_services(log, {});
  // Each of these names is refused: dispatch returns false, no answer comes within 50 ms, and no
  // serving function runs.
  for (const std::string name : {"Quit_app", "quit_app ", "quit", "desktop_widget_add_tasks", "plugin:app|name"}) {
    SCOPED_TRACE(name);
    auto sent = send(name, Json::object(), services);
    EXPECT_FALSE(sent.handled);
    EXPECT_FALSE(sent.answers->wait(50ms));
  }
  EXPECT_TRUE(log->snapshot().empty());
}

TEST_F(Dispatch, SetTrayModeStoresTheModeOnlyWhenDecoded) {
  auto& mode = app_.state<kestrune::tray::TrayMode>();
  auto log = std::make_shared<Log>();
  auto services = recording_services(log, {});
  // set_tray_mode is immediate, so the state is final when send returns. The rejected text must
  // leave enabled true; only the decoded false changes it.
  send("set_tray_mode", Json{{"enabled", "no"}}, services);
  EXPECT_TRUE(mode.enabled.load());
  send("set_tray_mode", Json{{"enabled", false}}, services);
  EXPECT_FALSE(mode.enabled.load());
}

TEST_F(Dispatch, ASuccessfulInstallLeavesTheCallOpen) {
  auto log = std::make_shared<Log>();
  // A default Outcome, unlike ok(), sends no answer at all. The test waits until the function has
  // run, then sees nothing for 300 ms.
  auto services = recording_services(log, {{"install_update", [] { return fw::Outcome{}; }}});
  auto sent = send("install_update", Json{{"version", "0.9.0"}}, services);
  ASSERT_TRUE(testsupport::eventually([&] { return !log->snapshot().empty(); }, 5s));
  EXPECT_FALSE(sent.answers->wait(300ms));
}

TEST_F(Dispatch, ASlowBackgroundCommandDoesNotHoldUpAnImmediateOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto log = std::make_shared<Log>();
  // The shared_future is copied into the function, which blocks on it in its background task until
  // release.
  auto services = recording_services(log, {{"show_notification", [released] {
                                              released.wait();
                                              return fw::Outcome::ok("open");
                                            }}});
  auto start = std::chrono::steady_clock::now();
  auto slow = send("show_notification", Json{{"title", "T"}, {"body", "B"}, {"actions", Json::array({Json::array({"open", "Open"})})}}, services);
  auto quick = send("set_tray_mode", Json{{"enabled", true}}, services);
  // Neither send may wait for the blocked notification: both return within a second, and only the
  // immediate call is answered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(quick.answers->count(), 1u);
  EXPECT_EQ(slow.answers->count(), 0u);
  release.set_value();
  ASSERT_TRUE(slow.answers->wait());
  std::lock_guard lock(slow.answers->mu);
  EXPECT_EQ(slow.answers->values, std::vector<Json>{Json("open")});
}

TEST_F(Dispatch, BackgroundCallsOfOneCommandRunSideBySide) {
  // Three calls that each wait for all three to have started: they can only
  // finish when the runtime runs them at the same time.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto log = std::make_shared<Log>();
  // Each call counts itself and waits up to 5 s for all three. Run one after another, the first
  // would time out and fail with "alone".
  auto services = recording_services(log, {{"open_link", [started] {
                                              started->fetch_add(1);
                                              bool all = testsupport::eventually([&] { return started->load() == 3; }, 5s);
                                              return all ? fw::Outcome::ok() : fw::Outcome::fail("alone");
                                            }}});
  std::vector<std::shared_ptr<Answers>> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(send("open_link", Json{{"url", "https://x/" + std::to_string(i)}}, services).answers);
  for (auto& a : answers) {
    // 10 s is above each call's own 5 s wait, so a call that ran alone still answers, with its
    // failure, before this gives up.
    ASSERT_TRUE(a->wait(10s));
    std::lock_guard lock(a->mu);
    EXPECT_EQ(a->values, std::vector<Json>{Json()}) << ::testing::PrintToString(a->errors);
  }
}

}  // namespace
