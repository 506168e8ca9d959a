// The update banner of the main window: a downloaded release is offered for a
// restart until the user installs or dismisses it.
import { invoke } from "./bridge.js";
import { h } from "./dom.js";
import { readText, writeText } from "./storage.js";
import { parseVersion } from "./version.js";

const DISMISSED_KEY = "desktopUpdateDismissed";
const HOUR = 3_600_000;
export const INSTALL_FAILED = "The update could not be installed. Kestrune tries again later.";

// Mounts the banner into `slot`; gives an unmount.
export function mountUpdateBanner(slot) {
  // none | offered | installing | failed
  let state = { kind: "none" };

  const install = async () => {
    const offered = state;
    state = { ...offered, kind: "installing" };
    render();
    try {
      await invoke("install_update", { version: offered.raw });
    } catch {
      state = { ...offered, kind: "failed" };
      render();
    }
  };
  const dismiss = () => {
    writeText(DISMISSED_KEY, state.version);
    state = { kind: "none" };
    render();
  };

  const render = () => {
    slot.replaceChildren();
    if (state.kind === "none") return;
    const text =
      state.kind === "failed" ? INSTALL_FAILED : state.kind === "installing" ? `Installing Kestrune ${state.version}…` : `Kestrune ${state.version} is available.`;
    slot.append(
      h(
        "div",
        { class: `banner ${state.kind}`, role: "status" },
        h("span", { class: "banner-text", text }),
        state.kind === "offered"
          ? [
              h("button", { type: "button", class: "button small primary", text: "Restart to update", onclick: install }),
              h("button", { type: "button", class: "button small ghost", text: "Not now", onclick: dismiss }),
            ]
          : null,
      ),
    );
  };

  const check = async () => {
    const raw = await invoke("ready_update").catch(() => null);
    const version = parseVersion(raw);
    if (state.kind === "installing") return;
    if (version && version.text !== readText(DISMISSED_KEY)) state = { kind: "offered", version: version.text, raw };
    else if (state.kind === "offered") state = { kind: "none" };
    render();
  };
  const onVisible = () => {
    if (document.visibilityState === "visible") check();
  };

  const timer = setInterval(check, HOUR);
  document.addEventListener("visibilitychange", onVisible);
  check();
  return () => {
    clearInterval(timer);
    document.removeEventListener("visibilitychange", onVisible);
  };
}
