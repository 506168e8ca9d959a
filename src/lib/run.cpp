/*
 * Builds and runs the shell application. assemble registers plugins, managed state, a scheme
 * handler and the event and call handlers on a builder. run then makes the built-in context on a
 * separate thread with a larger stack, builds the app from that context and enters its event loop.
 * Any failure before the loop prints to stderr and ends the process with code 101 through _exit.
 * Most of the remaining functions are callbacks handed to the builder.
 */
#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "auth_link/auth_link.h"
#include "config/asset_table.h"
#include "config/builtin_config.h"
#include "framework/deep_link.h"
#include "framework/milestones.h"
#include "framework/opener.h"
#include "framework/single_instance.h"
#include "framework/updater.h"
#include "lesson_media/lesson_media.h"
#include "permissions/permissions.h"
#include "tray/tray.h"
#include "update/update.h"
#include "widgets/widgets.h"

namespace kestrune {

namespace {

// 8 MiB, the size named in the failure message below.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Shared with the worker thread; pthread_join orders the worker's writes before the caller reads
// context or failure.
struct ContextJob {
  std::shared_ptr<const fw::EmbeddedAssets> assets;
  std::optional<fw::Context> context;
  std::string failure;
};

void* make_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Exceptions must not leave the thread's C entry function, so both kinds are caught and turned
  // into text for the caller.
  try {
    job->context = config::create_context(std::move(job->assets));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

fw::Context make_context_on_large_stack() {
  ContextJob job{config::asset_table(), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, make_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    // _exit skips atexit handlers and static destructors.
    _exit(101);
  }
  pthread_setname_np(thread, "builtin-context");
  // Blocks until creation has finished or failed, so job, which lives on this stack, outlives
  // every use the thread makes of it.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "context creation failed: %s\n", job.failure.c_str());
    std::fprintf(stderr, "the built-in context failed during its creation\n");
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(*job.context);
}

fw::Builder assemble() {
  fw::Builder builder;
  builder.plugin(std::make_shared<fw::SingleInstance>(on_second_launch));
  builder.plugin(std::make_shared<fw::Opener>());
  builder.plugin(std::make_shared<fw::DeepLinkPlugin>(fw::process_args()));
  builder.plugin(std::make_shared<fw::Updater>());
  builder.manage(std::make_shared<tray::TrayMode>());
  builder.manage(std::make_shared<update::PendingUpdate>());
  builder.manage(std::make_shared<widgets::WidgetState>());
  builder.manage(lesson_media::LessonMediaState::make_default());
  builder.add_scheme_handler("lessonmedia", lesson_media::answer_request);
  builder.setup(setup_app);
  builder.on_window_event(route_window_event);
  builder.on_web_view_permission(route_permission_request);
  builder.invoke_handler(invoke_handler);
  return builder;
}

void run() {
  fw::Builder builder = assemble();
  fw::milestones::reach("assembled");
  fw::Context context = make_context_on_large_stack();
  fw::milestones::reach("built-in context made");
  auto built = builder.build(std::move(context));
  if (auto* err = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "error while building the application: %s\n", err->c_str());
    std::fflush(stderr);
    _exit(101);
  }
  std::get<fw::App>(built).run(on_run_event);
}

void route_window_event(const fw::Window& window, fw::WindowEvent& event) {
  tray::on_window_event(window, event);
  widgets::on_window_event(window, event);
}

fw::PermissionAnswer route_permission_request(WebKitWebView* view, fw::PermissionKind kind) {
  return permissions::answer(view, kind);
}

void on_run_event(fw::AppHandle& app, fw::RunEvent& event) {
  switch (event.kind) {
    case fw::RunEvent::Kind::ExitRequested:
      // When the code tests false, the exit is held back and handed to tray::request_quit;
      // otherwise the exit goes ahead.
      if (!event.code) {
        event.prevent_exit();
        tray::request_quit(app);
      }
      break;
    case fw::RunEvent::Kind::Exit:
      // Runs as the loop ends, so a pending update is installed only on the way out.
      update::install_pending(app);
      break;
    default:
      break;
  }
}

void on_second_launch(fw::AppHandle app, std::vector<std::string> argv, std::string) {
  // The deep-link state is used only when it is managed, and the main window is shown either way;
  // the last argument is ignored.
  if (auto deep = app.try_state<fw::DeepLink>()) deep->handle_cli_arguments(argv);
  tray::show_main_window(app);
}

void listen_for_auth_links(const fw::AppHandle& app) {
  app.listen("deep-link://new-url", [app](const std::string& payload) {
    // A payload from which no links are read is ignored.
    if (auto links = auth_link::links_from_payload(payload)) auth_link::open(app, *links);
  });
}

}  // namespace kestrune
