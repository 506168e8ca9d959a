// Shown instead of the planner while this app is older than the back end
// accepts. Offers the update when one that is new enough is available.
import { invoke } from "../bridge.js";
import { h } from "../dom.js";
import { INSTALL_FAILED } from "../update.js";
import { compareVersions, parseVersion, requiredVersion, runningVersion } from "../version.js";

export function outdatedView() {
  const action = h("div", { class: "row center" });
  const body = h("p", { class: "muted", text: "This version of Kestrune is no longer supported. Update to keep planning." });

  (async () => {
    const [current, minimum] = await Promise.all([runningVersion(), requiredVersion()]);
    if (current && minimum) body.textContent = `Kestrune ${current.text} is no longer supported. Version ${minimum.text} or later is needed to keep planning.`;
    const raw = await invoke("update_version").catch(() => null);
    const offered = parseVersion(raw);
    if (!offered || !minimum || compareVersions(offered, minimum) < 0) return;
    body.append(` Kestrune ${offered.text} is ready to install.`);
    const button = h("button", {
      type: "button",
      class: "button primary large",
      text: "Update",
      onclick: async () => {
        button.disabled = true;
        button.textContent = "Updating…";
        try {
          await invoke("install_update", { version: raw });
        } catch {
          action.replaceChildren(h("p", { class: "status", text: INSTALL_FAILED }));
        }
      },
    });
    action.replaceChildren(button);
  })();

  return h("main", { class: "signin" }, h("div", { class: "signin-card" }, h("div", { class: "shell-brand" }, h("img", { src: "/assets/icon.svg", alt: "" }), h("span", { text: "Kestrune" })), h("h1", { text: "Time for an update" }), body, action));
}
