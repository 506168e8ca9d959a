// Entry module of the planner.
import { isMainWindow, widgetKind } from "./bridge.js";
import { listenForQuitAndSessionEnd } from "./boundary/quit.js";
import { mountTitleBar } from "./boundary/titlebar.js";
import { sendTrayMode } from "./boundary/tray.js";
import { holdLinksUntilHandled } from "./links/intercept.js";
import { followAppearance } from "./theme.js";
import { startPlanner } from "./views/app.js";
import { mountWidget } from "./widgets.js";

const root = document.documentElement;

// Self-check of the content policy: an inline script made at run time carries
// neither a listed hash nor a nonce, so the policy must refuse it.
document.addEventListener("securitypolicyviolation", () => {
  root.dataset.cspBlocked = "yes";
});
const probe = document.createElement("script");
probe.textContent = 'document.documentElement.dataset.unhashed = "ran";';
document.head.append(probe);

// The shell may ask the main window to save and quit from the first moment.
if (isMainWindow()) {
  sendTrayMode();
  listenForQuitAndSessionEnd();
}
holdLinksUntilHandled();

// Browsers keep a service worker; the desktop app and mobile shells serve the
// planner themselves.
function registerServiceWorker() {
  const local = location.protocol === "http:" && ["localhost", "127.0.0.1"].includes(location.hostname);
  if ((location.protocol === "https:" || local) && "serviceWorker" in navigator) navigator.serviceWorker.register("/sw.js").catch(() => {});
}
if (document.readyState === "complete") registerServiceWorker();
else addEventListener("load", registerServiceWorker, { once: true });

async function loadSections() {
  try {
    const response = await fetch("/assets/sections.json");
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return await response.json();
  } catch (error) {
    console.warn("Could not load the planner sections", error);
    return [{ id: "today", title: "Today", path: "/", icon: "today" }];
  }
}

followAppearance();
const app = document.getElementById("app");
const kind = widgetKind();
if (kind) {
  await mountWidget(app, kind);
} else {
  const page = document.createElement("div");
  page.className = "planner-root";
  if (isMainWindow()) mountTitleBar(app);
  app.append(page);
  // Only the planner's frame lists the sections: sign-in is drawn without
  // waiting for them.
  await startPlanner(page, loadSections());
}
root.dataset.ready = "yes";
