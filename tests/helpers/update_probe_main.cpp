// The test-configured program with a probe, for update tests that must run
// the program from a folder of their choosing (inside a mounted AppImage's
// folder, or a copy with a patched package-kind marker). Its outside
// servers come from the KESTRUNE_TEST_* variables as in the test-configured
// program; UPDATE_PROBE lists, comma-separated, what the probe does once the
// main page is up, reporting one line each on standard output:
//   wait-pending        polls `ready_update` until it names a version: "pending V"
//   ready               one `ready_update`: "ready <answer>"
//   wait-file:PATH      waits until PATH exists
//   quit                `quit_app` from the page
//   install:V           `install_update` with V: "install <answer>" if one comes
//   install-twice:V     two `install_update` calls at once: the first answer
//   banner              mounts the page's update banner: "banner <texts>"
//   restart-to-update   presses the banner's "Restart to update"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "config/peers.h"
#include "lib/run.h"
#include "support/shell_probe.h"

namespace {

void drive(testsupport::ShellProbe& p, const std::string& script) {
  if (!p.wait_page()) {
    p.report("page did not load");
    return;
  }
  std::stringstream steps(script);
  std::string step;
  while (std::getline(steps, step, ',')) {
    if (step == "wait-pending") {
      for (;;) {
        auto r = p.invoke("main", "ready_update");
        if (r.contains("ok") && r["ok"].is_string()) {
          p.report("pending " + r["ok"].get<std::string>());
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } else if (step == "ready") {
      p.report("ready " + p.invoke("main", "ready_update").dump());
    } else if (step.rfind("wait-file:", 0) == 0) {
      std::string path = step.substr(10);
      while (access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (step == "quit") {
      p.js("main", "window.__WEBVIEW_BRIDGE__.invoke('quit_app', {}); return true;");
    } else if (step.rfind("install:", 0) == 0) {
      fw::Json args{{"version", step.substr(8)}};
      auto r = p.js("main", "try { return {ok: await window.__WEBVIEW_BRIDGE__.invoke('install_update', " + args.dump() +
                                ")}; } catch (e) { return {err: e}; }",
                    std::chrono::minutes(2));
      if (r) p.report("install " + r->dump());
    } else if (step == "banner") {
      auto r = p.js("main",
                    "const { mountUpdateBanner } = await import('/assets/update.js');"
                    "const slot = document.createElement('div'); slot.id = 'probe-banner'; document.body.append(slot);"
                    "mountUpdateBanner(slot);"
                    "for (let i = 0; i < 200 && !slot.querySelector('button'); i++)"
                    "  await new Promise(r => setTimeout(r, 50));"
                    "return [...slot.querySelectorAll('span,button')].map(e => e.textContent).join('|');");
      p.report("banner " + (r ? r->dump() : std::string("none")));
    } else if (step == "restart-to-update") {
      p.js("main",
           "[...document.querySelectorAll('#probe-banner button')]"
           ".find(b => b.textContent === 'Restart to update').click(); return true;");
    } else if (step.rfind("install-twice:", 0) == 0) {
      fw::Json args{{"version", step.substr(14)}};
      std::string call = "window.__WEBVIEW_BRIDGE__.invoke('install_update', " + args.dump() +
                         ").then(v => ({ok: v}), e => ({err: e}))";
      auto r = p.js("main", "return await Promise.race([" + call + ", " + call + "]);", std::chrono::minutes(2));
      if (r) p.report("install " + r->dump());
    }
  }
}

}  // namespace

int main() {
  kestrune::config::Peers peers = kestrune::config::builtin_peers();
  auto take = [](const char* name, std::string& into) {
    if (const char* v = std::getenv(name)) into = v;
  };
  take("KESTRUNE_TEST_UPDATE_ENDPOINT", peers.update_endpoint);
  take("KESTRUNE_TEST_UPDATE_PUBKEY", peers.update_pubkey);
  take("KESTRUNE_TEST_CA_FILE", peers.ca_file);
  kestrune::config::set_peers_for_test_program(std::move(peers));
  const char* script = std::getenv("UPDATE_PROBE");
  std::string steps = script ? script : "";
  kestrune::set_after_setup_for_tests([steps](fw::App& app) {
    fw::AppHandle handle = app.handle();
    std::thread([handle, steps] {
      testsupport::ShellProbe p(handle, STDOUT_FILENO);
      drive(p, steps);
    }).detach();
  });
  kestrune::run();
}
