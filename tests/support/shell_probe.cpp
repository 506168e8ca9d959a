/*
 * Forks a child that runs the shell or a framework app together with a probe thread. The parent
 * collects the lines the probe reports over a pipe, the child's standard error and its exit
 * status. ShellProbe finds a window's web view from the probe thread and runs scripts with
 * WebKit's asynchronous call. It then waits on a promise that the completion callback fulfils.
 * run_in_child handles the fork and the deadline, and on a hang it dumps the process tree's stacks
 * with gdb. run_shell and run_with_probe set up the child, hook the probe into the setup step and
 * end the child with _exit.
 */
#include "support/shell_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "framework/detail.h"
#include "lib/run.h"
#include "support/bus.h"

namespace testsupport {

namespace {

// Allocated once per script call and handed to WebKit as user data. on_js_done fulfils the promise
// and deletes it, so the caller keeps only the future.
struct JsCall {
  std::promise<std::optional<fw::Json>> done;
};

// A failed evaluation becomes {"thrown": message}. An undefined result becomes a null Json, and
// any other value is parsed from its JSON text.
void on_js_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* call = static_cast<JsCall*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!v) {
    call->done.set_value(fw::Json{{"thrown", err ? err->message : "unknown"}});
    g_clear_error(&err);
  } else {
    char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
    call->done.set_value(json ? fw::Json::parse(json, nullptr, false) : fw::Json());
    g_free(json);
    g_object_unref(v);
  }
  delete call;
}

// `root` and every process below it (the web and network processes of a
// shell), parents first.
std::vector<pid_t> process_tree(pid_t root) {
  // Holds a (pid, parent pid) pair for every numeric /proc entry. A process that ends during the
  // scan reads as an empty stat, has no ')' and is skipped.
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // pid, ppid
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is the fourth field, after the command name in parentheses.
    std::string stat = read_file(entry.path().string() + "/stat");
    // The last ')' is used because the command name may contain parentheses or spaces. For
    // example, "12 (a) b) S 1 ..." gives state S and parent 1.
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    pid_t ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) continue;
    parent_of.emplace_back(static_cast<pid_t>(std::stoi(name)), ppid);
  }
  // Breadth-first: out grows while it is walked, and each appended child is later searched for its
  // own children. Parents therefore always come before their descendants.
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto [pid, ppid] : parent_of)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

// Only these two fixed paths are tried, not PATH; the result is empty when neither is executable.
std::string gdb_path() {
  for (const char* p : {"/usr/bin/gdb", "/usr/local/bin/gdb"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

// Writes the thread stacks of a child that ran past its time, and of the
// processes it started, to the test's standard error, so that a hang seen
// once on a busy machine can be told apart from slowness. Bounded in time;
// nothing but a note when gdb is not installed.
void dump_stacks(pid_t root) {
  const std::string gdb = gdb_path();
  if (gdb.empty()) {
    std::cerr << "[stacks] child " << root << " ran past its time; install gdb for its thread stacks\n";
    return;
  }
  // One 60 s budget covers the whole tree. Each gdb run gets whichever is smaller, 25 s or the
  // time left.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : process_tree(root)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::cerr << "[stacks] out of time before process " << pid << "\n";
      break;
    }
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // -nx skips gdb's init files and -batch exits after the two commands. Standard output then
    // holds the backtraces of every thread.
    Process dbg({gdb, "-nx", "-batch", "-p", std::to_string(pid), "-ex", "set pagination off", "-ex",
                 "thread apply all bt"});
    // Process::wait kills a gdb that overruns, so a stuck attach still ends here and only marks
    // the header.
    auto st = dbg.wait(std::min(left, std::chrono::milliseconds(25000)));
    std::cerr << "[stacks] ===== process " << pid << " (" << comm << ")" << (st.timed_out ? " (gdb timed out)" : "")
              << " =====\n"
              << dbg.stdout_text() << std::flush;
  }
}


}  // namespace

std::optional<fw::Json> ShellProbe::js(const std::string& label, const std::string& body,
                                       std::chrono::milliseconds limit) {
  // Nothing is returned when no window has this label.
  auto window = app_.get_window(label);
  if (!window) return std::nullopt;
  auto* call = new JsCall;
  auto fut = call->done.get_future();
  // Errors thrown by the body come back as values, so that a rejection of
  // the bridge can be inspected.
  std::string wrapped = "try { return await (async () => {" + body +
                        "})(); } catch (e) { return {thrown: String(e && e.message !== undefined ? e.message : e)}; }";
  // When with_webview returns false, call is deleted here and the result is the same as for a
  // missing window.
  if (!window->with_webview([call, wrapped](WebKitWebView* view) {
        webkit_web_view_call_async_javascript_function(view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_js_done, call);
      })) {
    delete call;
    return std::nullopt;
  }
  // On timeout the JsCall stays with the pending callback, which still fulfils and deletes it;
  // this future is just dropped.
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// Each poll runs a fresh script with its own 2 s limit, so a single stuck evaluation costs at most
// 2 s of limit. Results that are missing or not boolean count as false.
bool ShellProbe::wait_js(const std::string& label, const std::string& body, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto r = js(label, body, std::chrono::seconds(2));
        return r && r->is_boolean() && r->get<bool>();
      },
      limit);
}

// Ready means the page has the app: scheme, has finished loading, and its script has set
// data-ready to "yes" on the root element.
bool ShellProbe::wait_page(const std::string& label) {
  // A shell that starts while the machine is busy takes many seconds.
  return wait_js(label,
                 "return location.protocol === 'app:' && document.readyState === 'complete' && "
                 "document.documentElement.dataset.ready === 'yes';",
                 std::chrono::seconds(45));
}

// The command goes through Json dump so that it reaches the script as a quoted, escaped string
// literal. When there is no answer at all (window gone, or the 10 s default passed), the result is
// {"err": "no answer"}.
fw::Json ShellProbe::invoke(const std::string& label, const std::string& command, const fw::Json& args) {
  auto r = js(label, "try { return {ok: await window.__WEBVIEW_BRIDGE__.invoke(" + fw::Json(command).dump() + ", " +
                         args.dump() + ")}; } catch (e) { return {err: e}; }");
  return r ? *r : fw::Json{{"err", "no answer"}};
}

// The dynamic import loads the page's own hooks module, and the added hook's promise never
// settles. The result is true only when the script finished; a throw arrives as {thrown: ...} and
// gives false.
bool ShellProbe::hold_page_answers(const std::string& label) {
  auto r = js(label,
              "const { addSaveHook } = await import('/assets/boundary/hooks.js');"
              "addSaveHook(() => new Promise(() => {})); return true;");
  return r && r->is_boolean() && r->get<bool>();
}

// The newline lets the parent split the pipe data into lines. A pipe write of at most PIPE_BUF
// bytes is not interleaved with other writers, so short lines from several threads stay whole.
void ShellProbe::report(const std::string& line) {
  std::string l = line + "\n";
  (void)!write(fd_, l.data(), l.size());
}

// Only whole, exact lines match; a substring does not.
bool ShellRun::has(const std::string& line) const {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

// RTLD_DEFAULT searches every loaded object. If either symbol is missing, available() is false,
// and both construction and resume do nothing.
AllocatorQuietForFork::AllocatorQuietForFork()
    : suspend_(reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "pas_scavenger_suspend"))),
      resume_(reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "pas_scavenger_resume"))) {
  if (available()) suspend_();
}

AllocatorQuietForFork::~AllocatorQuietForFork() { resume(); }

// resumed_ is set even when the functions are unavailable, so the destructor after an explicit
// resume() does nothing more.
void AllocatorQuietForFork::resume() {
  if (available() && !resumed_) resume_();
  resumed_ = true;
}

ShellRun run_in_child(const std::function<void(int report_fd)>& child, std::chrono::milliseconds limit) {
  TempDir scratch;
  std::string err_path = scratch.path() + "/stderr";
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of programs exec'd from the child, such as its web
  // processes. Otherwise they would hold the write end open after the child ends.
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // The scavenger is parked only around fork() itself; resume runs right after, in both parent and
  // child.
  AllocatorQuietForFork quiet;
  pid_t pid = fork();
  quiet.resume();
  if (pid == 0) {
    close(fds[0]);
    // The child's standard error goes to the scratch file, which is read back after the child is
    // reaped.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    // An inherited handler or ignore setting for SIGTERM is reset, so SIGTERM ends the child.
    signal(SIGTERM, SIG_DFL);
    child(fds[1]);
    // _exit skips the atexit handlers and static destructors of the forked copy of the test
    // process.
    _exit(0);
  }
  // The parent closes its own write end so that read() sees end of file once the child's copies
  // are gone.
  close(fds[1]);
  ShellRun out;
  std::string buf;
  auto end = std::chrono::steady_clock::now() + limit;
  // Becomes false only when read returns 0 or less; reaching the deadline leaves it true.
  bool timed_out = true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fds[0], POLLIN, 0};
    // poll waits no longer than the time left. A timeout or an interrupted poll loops back to
    // check the deadline again.
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    // Zero is end of file, meaning every write end is closed. Any result of 0 or less ends
    // collection as not timed out.
    if (n <= 0) {
      timed_out = false;
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out) {
    // Stacks are taken before the kill, while the hung threads still exist to inspect.
    dump_stacks(pid);
    kill(pid, SIGKILL);
  }
  int st = 0;
  // The pipe closes when the child and its detached threads are gone.
  auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms for up to 10 s. A child still alive then is killed, reaped with a blocking
  // wait and counted as timed out.
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > wait_end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A status that is neither an exit nor a signal leaves the ExitStatus defaults: exited false,
  // code -1, signal 0.
  if (WIFEXITED(st)) {
    out.status.exited = true;
    out.status.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    out.status.signal = WTERMSIG(st);
  }
  out.status.timed_out = timed_out;
  // Only newline-terminated lines are kept: "a\nb\nc" gives a and b, and the partial c is dropped.
  std::size_t start = 0;
  for (std::size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] == '\n') {
      out.lines.push_back(buf.substr(start, i - start));
      start = i + 1;
    }
  }
  out.err = read_file(err_path);
  return out;
}

ShellRun run_shell(const std::function<void(ShellProbe&)>& probe, const ShellOptions& options) {
  TempDir scratch;
  // The default home is scratch, removed when run_shell returns. A given home outlives the run, so
  // later runs see its stored data.
  const std::string home = options.home.empty() ? scratch.path() : options.home;
  // The private bus lives until run_in_child has reaped the child, since it returns only after
  // waitpid.
  std::unique_ptr<PrivateBus> bus;
  std::string bus_address = options.session_bus;
  if (bus_address.empty()) {
    bus = std::make_unique<PrivateBus>();
    bus_address = bus->address();
  }
  return run_in_child(
      [&](int report_fd) {
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
        // No system bus unless a test brings one.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home + "/no-system-bus").c_str(), 1);
        // NO_AT_BRIDGE=1 keeps GTK from connecting to the accessibility bus.
        setenv("NO_AT_BRIDGE", "1", 1);
        // options.env is applied last, so it can override any variable set above or, with nullopt,
        // remove it.
        for (const auto& [k, v] : options.env) {
          if (v)
            setenv(k.c_str(), v->c_str(), 1);
          else
            unsetenv(k.c_str());
        }
        // Copied out of options so that after_setup and the probe thread hold values of their own.
        bool keep = options.keep_running;
        auto at_setup_end = options.at_setup_end;
        // Runs on the main thread inside the setup step. at_setup_end runs synchronously first,
        // then the probe starts on a detached thread, so setup returns and the event loop can
        // turn.
        auto after_setup = [probe, report_fd, keep, at_setup_end](fw::App& app) {
          fw::AppHandle handle = app.handle();
          if (at_setup_end) {
            ShellProbe p(handle, report_fd);
            at_setup_end(p);
          }
          std::thread([probe, report_fd, keep, handle] {
            ShellProbe p(handle, report_fd);
            probe(p);
            // stderr is flushed first because _exit does not flush stdio buffers.
            if (!keep) {
              std::fflush(stderr);
              _exit(0);
            }
          }).detach();
        };
        if (!options.setup) {
          kestrune::set_after_setup_for_tests(after_setup);
          kestrune::run();
        }
        // The shell's assembly with another setup step.
        fw::Builder builder = kestrune::assemble();
        // The given setup runs first. The probe starts only when it returns no error, and any
        // error is passed on to the builder.
        builder.setup([setup = options.setup, after_setup](fw::App& app) {
          auto err = setup(app);
          if (!err) after_setup(app);
          return err;
        });
        // A build error exits the child with 101 and writes the message to standard error, where
        // the test finds it in ShellRun::err.
        auto built = builder.build(kestrune::make_context_on_large_stack());
        if (auto* err = std::get_if<std::string>(&built)) {
          std::fprintf(stderr, "error while building the application: %s\n", err->c_str());
          std::fflush(stderr);
          _exit(101);
        }
        std::get<fw::App>(built).run(kestrune::on_run_event);
      },
      options.limit);
}

// Serves content only for the exact key "/index.html". Every other lookup finds nothing, and
// hashes adds no CSP hashes.
std::shared_ptr<fw::ContentResolver> one_page(std::string html) {
  class OnePage : public fw::EmbeddedAssets {
   public:
    explicit OnePage(std::string page) : page_(std::move(page)) {}
    std::optional<std::string> get(std::string_view key) const override {
      if (key == "/index.html") return page_;
      return std::nullopt;
    }
    void hashes(std::string_view, std::vector<fw::CspHash>&) const override {}

   private:
    std::string page_;
  };
  return std::make_shared<fw::ContentResolver>(std::make_shared<OnePage>(std::move(html)), "");
}

void use_private_folders(const std::string& home) {
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  // The session bus address points at a path under home, so the app gets no shared session bus,
  // unlike run_shell, which gives a private one.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

// The probe thread ends the child with _exit(0) once the probe returns, and a build failure ends
// it with 3. The empty run-event handler ignores events, and the final _exit ends the child if the
// loop returns first.
void run_with_probe(fw::Builder builder, fw::Context ctx, int report_fd, std::function<void(ShellProbe&)> probe) {
  builder.setup([probe = std::move(probe), report_fd](fw::App& app) -> std::optional<std::string> {
    fw::AppHandle handle = app.handle();
    std::thread([probe, report_fd, handle] {
      ShellProbe p(handle, report_fd);
      probe(p);
      std::fflush(stderr);
      _exit(0);
    }).detach();
    return std::nullopt;
  });
  auto built = builder.build(std::move(ctx));
  if (auto* e = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "build failed: %s\n", e->c_str());
    _exit(3);
  }
  std::get<fw::App>(built).run([](fw::AppHandle&, fw::RunEvent&) {});
  _exit(0);
}

}  // namespace testsupport
