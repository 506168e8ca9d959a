#include "lib/commands.h"

#include <array>
#include <exception>
#include <utility>

#include "framework/runtime.h"
#include "lesson_media/lesson_media.h"
#include "links/links.h"
#include "lib/run.h"
#include "save/save.h"
#include "snap_layouts/snap_layouts.h"
#include "title_bar/title_bar.h"
#include "widgets/widgets.h"

namespace kestrune {

namespace commands {

namespace {

// What one command's body has to hand: the application, the call, the
// serving functions and the call's named arguments. Arguments are read in
// the body's order, the framework-supplied ones (calling window, managed
// state) first; the first that fails throws a Rejection and the body stops
// before it has done anything.
struct Ctx {
  const fw::AppHandle& app;
  Call& call;
  const Services& s;
  decode::Args args;
  bool answered_later = false;  // the body handed the reply on; it settles the call itself

  fw::Window window() const {
    auto w = app.get_window(call.window_label);
    if (!w) throw decode::Rejection("window not found");
    return *w;
  }

  template <class T>
  T& state(const char* name) const {
    auto p = app.try_state<T>();
    if (!p) throw decode::Rejection(std::string("state not managed: ") + name);
    return *p;
  }
};

void settle(Reply& reply, const std::string& command, fw::Outcome out);

using Body = fw::Outcome (*)(Ctx&);

struct Entry {
  std::string_view name;
  Mode mode;
  Body body;
};

// Immediate commands answer null once their arguments are decoded: their
// serving functions report no failure.
const std::array<Entry, 17> kCommands{{
    {"quit_app", Mode::Immediate,
     [](Ctx& c) {
       // Exits whether or not a quit sequence is running; the page has saved.
       c.s.quit_app(c.app);
       return fw::Outcome::ok();
     }},
    {"set_tray_mode", Mode::Immediate,
     [](Ctx& c) {
       auto& mode = c.state<tray::TrayMode>("TrayMode");
       bool enabled = c.args.boolean("enabled");
       c.s.set_tray_mode(c.app, mode, enabled);
       return fw::Outcome::ok();
     }},
    {"set_title_bar_colors", Mode::Immediate,
     [](Ctx& c) {
       auto window = c.window();
       auto caption = c.args.colour("caption");
       auto text = c.args.colour("text");
       bool dark = c.args.boolean("dark");
       c.s.set_title_bar_colors(window, caption, text, dark);
       return fw::Outcome::ok();
     }},
    {"desktop_widget_add_task", Mode::Immediate,
     [](Ctx& c) {
       c.s.desktop_widget_add_task(c.app);
       return fw::Outcome::ok();
     }},
    {"desktop_widget_open", Mode::Immediate,
     [](Ctx& c) {
       auto path = c.args.text("path");
       c.s.desktop_widget_open(c.app, path);
       return fw::Outcome::ok();
     }},
    {"close_desktop_widget", Mode::Immediate,
     [](Ctx& c) {
       c.s.close_desktop_widget(c.window());
       return fw::Outcome::ok();
     }},
    {"install_update", Mode::Background,
     [](Ctx& c) {
       auto& pending = c.state<update::PendingUpdate>("PendingUpdate");
       auto version = c.args.text("version");
       return c.s.install_update(c.app, pending, version);
     }},
    {"ready_update", Mode::Background,
     [](Ctx& c) { return c.s.ready_update(c.app, c.state<update::PendingUpdate>("PendingUpdate")); }},
    {"update_version", Mode::Background, [](Ctx& c) { return c.s.update_version(c.app); }},
    {"session_saved", Mode::Background,
     [](Ctx& c) {
       c.s.session_saved(c.args.u32("session"));
       return fw::Outcome::ok();
     }},
    {"show_snap_layouts", Mode::Background,
     [](Ctx& c) {
       c.s.show_snap_layouts(c.window());
       return fw::Outcome::ok();
     }},
    {"save_download", Mode::Background,
     // No named arguments: the payload itself is the file, whatever its kind;
     // whether it is bytes is the saver's to judge.
     [](Ctx& c) { return c.s.save_download(c.app, c.call.payload, c.call.headers); }},
    {"show_notification", Mode::Background,
     [](Ctx& c) {
       notify::Request r;
       r.title = c.args.text("title");
       r.body = c.args.text("body");
       r.actions = c.args.actions("actions");
       r.open_on_click = c.args.optional_boolean("openOnClick");
       r.replaces = c.args.optional_text("replaces");
       r.again = c.args.optional_boolean("again");
       // The answer may be a long time coming: no thread waits for it.
       c.answered_later = true;
       c.s.show_notification(c.app, r, [reply = c.call.reply, command = c.call.command](fw::Outcome out) mutable {
         settle(reply, command, std::move(out));
       });
       return fw::Outcome{};
     }},
    {"open_other_app", Mode::Background, [](Ctx& c) { return c.s.open_other_app(c.app, c.args.text("url")); }},
    {"open_link", Mode::Background, [](Ctx& c) { return c.s.open_link(c.app, c.args.text("url")); }},
    {"lesson_media_bytes", Mode::Background,
     [](Ctx& c) { return fw::Outcome::ok(fw::Json(c.s.lesson_media_bytes(c.app))); }},
    {"drop_lesson_media", Mode::Background,
     [](Ctx& c) {
       c.s.drop_lesson_media(c.app);
       return fw::Outcome::ok();
     }},
}};

const Entry* find(std::string_view name) {
  for (const auto& e : kCommands)
    if (e.name == name) return &e;
  return nullptr;
}

// An outcome with neither a value nor an error is a successful
// `install_update`: the application is restarting and the page's call stays
// open. The reply is kept for the rest of the process, so that it is never
// settled (dropping it would reject the call).
void keep_unsettled(Reply reply) { (void)new Reply(std::move(reply)); }

void settle(Reply& reply, const std::string& command, fw::Outcome out) {
  if (out.error)
    reply.reject(*out.error);
  else if (out.value)
    reply.resolve(*out.value);
  else if (command == "install_update")
    keep_unsettled(std::move(reply));
  else
    reply.reject("the command gave no answer");
}

void run(const Entry& entry, const fw::AppHandle& app, Call& call, const Services& services) {
  try {
    Ctx ctx{app, call, services, decode::Args(call.command, call.payload)};
    fw::Outcome out = entry.body(ctx);
    if (!ctx.answered_later) settle(call.reply, call.command, std::move(out));
  } catch (const std::exception& e) {
    call.reply.reject(e.what());
  } catch (...) {
    call.reply.reject("the command failed");
  }
}

}  // namespace

std::optional<Mode> mode_of(std::string_view name) {
  if (const Entry* e = find(name)) return e->mode;
  return std::nullopt;
}

bool dispatch(const fw::AppHandle& app, Call&& call, std::shared_ptr<const Services> services) {
  const Entry* entry = find(call.command);
  if (!entry) return false;
  if (entry->mode == Mode::Immediate) {
    run(*entry, app, call, *services);
    return true;
  }
  // The whole call moves into the task; nothing awaits or cancels it.
  fw::rt::spawn([entry, app, call = std::move(call), services = std::move(services)]() mutable {
    run(*entry, app, call, *services);
  });
  return true;
}

bool dispatch_invoke(const fw::AppHandle& app, fw::Invoke&& call, std::shared_ptr<const Services> services) {
  if (!mode_of(call.command)) return false;
  fw::CallAnswer resolver = call.resolver;
  Call c{std::move(call.command), std::move(call.payload), std::move(call.headers), std::move(call.window_label),
         Reply{[resolver](const fw::Json& v) { resolver.resolve(v); },
               [resolver](const std::string& e) { resolver.reject(e); }}};
  return dispatch(app, std::move(c), std::move(services));
}

std::shared_ptr<const Services> shell_services() {
  static const auto services = [] {
    auto s = std::make_shared<Services>();
    s->quit_app = [](const fw::AppHandle& app) { app.exit(0); };
    s->set_tray_mode = tray::set_tray_mode;
    s->set_title_bar_colors = title_bar::set_title_bar_colors;
    s->desktop_widget_add_task = [](const fw::AppHandle& app) {
      tray::show_main_window(app);
      (void)tray::tell_page(app, tray::kAddTaskScript);
    };
    s->desktop_widget_open = widgets::desktop_widget_open;
    s->close_desktop_widget = widgets::close_desktop_widget;
    s->install_update = update::install_update;
    s->ready_update = update::ready_update;
    s->update_version = update::update_version;
    s->session_saved = tray::session_saved;
    s->show_snap_layouts = snap_layouts::show_snap_layouts;
    s->save_download = save::save_download;
    s->show_notification = notify::show_notification;
    s->open_other_app = links::open_other_app;
    s->open_link = links::open_link;
    s->lesson_media_bytes = lesson_media::lesson_media_bytes;
    s->drop_lesson_media = lesson_media::drop_lesson_media;
    return std::shared_ptr<const Services>(std::move(s));
  }();
  return services;
}

}  // namespace commands

bool invoke_handler(fw::AppHandle& app, fw::Invoke&& call) {
  return commands::dispatch_invoke(app, std::move(call), commands::shell_services());
}

}  // namespace kestrune
