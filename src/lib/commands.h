// The shell's seventeen commands: which names exist, which run at once on the
// main thread and which as background tasks, and how a call is carried out.
//
// `kestrune::invoke_handler` (lib/run.h) is the framework's entry point; it
// hands every call to `dispatch_invoke` with the shell's serving functions.
// Tests hand `dispatch` serving functions of their own, to see what a call
// reaches and how it is answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "lib/decode.h"
#include "framework/outcome.h"
#include "notify/notify.h"
#include "tray/tray.h"
#include "update/update.h"

namespace kestrune::commands {

enum class Mode {
  Immediate,   // decoded and carried out on the main thread, inside the call
  Background,  // one detached task on the async runtime
};

// The mode of the command named exactly `name` (bytes, case-sensitive), or
// nothing when no command has that name.
std::optional<Mode> mode_of(std::string_view name);

// Settles one page call.
struct Reply {
  std::function<void(const fw::Json&)> resolve;
  std::function<void(const std::string&)> reject;
};

struct Call {
  std::string command;
  decode::Payload payload;
  fw::Headers headers;
  std::string window_label;  // the window whose page made the call
  Reply reply;
};

// The functions that carry the commands out.
struct Services {
  std::function<void(const fw::AppHandle&)> quit_app;
  std::function<void(const fw::AppHandle&, tray::TrayMode&, bool)> set_tray_mode;
  std::function<void(const fw::Window&, const decode::Colour&, const decode::Colour&, bool)> set_title_bar_colors;
  std::function<void(const fw::AppHandle&)> desktop_widget_add_task;
  std::function<void(const fw::AppHandle&, const std::string&)> desktop_widget_open;
  std::function<void(const fw::Window&)> close_desktop_widget;
  std::function<fw::Outcome(const fw::AppHandle&, update::PendingUpdate&, const std::string&)> install_update;
  std::function<fw::Outcome(const fw::AppHandle&, update::PendingUpdate&)> ready_update;
  std::function<fw::Outcome(const fw::AppHandle&)> update_version;
  std::function<void(std::uint32_t)> session_saved;
  std::function<void(const fw::Window&)> show_snap_layouts;
  std::function<fw::Outcome(const fw::AppHandle&, const decode::Payload&, const fw::Headers&)> save_download;
  // Answers through its last argument, from any thread, when the user has chosen.
  std::function<void(const fw::AppHandle&, const notify::Request&, notify::Done)> show_notification;
  std::function<fw::Outcome(const fw::AppHandle&, const std::string&)> open_other_app;
  std::function<fw::Outcome(const fw::AppHandle&, const std::string&)> open_link;
  std::function<std::uint64_t(const fw::AppHandle&)> lesson_media_bytes;
  std::function<void(const fw::AppHandle&)> drop_lesson_media;
};

// The shell's own serving functions.
std::shared_ptr<const Services> shell_services();

// Carries out `call` when its name is one of the seventeen and returns true;
// returns false, without touching the call's reply, otherwise. Every
// recognised call is settled exactly once (a rejected argument, a failed or
// throwing command included), except an `install_update` that succeeded,
// which leaves the call unsettled while the application restarts.
bool dispatch(const fw::AppHandle& app, Call&& call, std::shared_ptr<const Services> services);

// `dispatch` for a call as the framework's bridge hands it over: answers go
// to the call's resolver. On false the call is left to the framework.
bool dispatch_invoke(const fw::AppHandle& app, fw::Invoke&& call, std::shared_ptr<const Services> services);

}  // namespace kestrune::commands
