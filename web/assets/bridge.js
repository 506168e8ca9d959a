// The shell's bridge object. It is read afresh on every use; without it the
// page runs in an ordinary browser and sends nothing to a shell.

const WIDGET_TITLES = { "family-day": "Today", "habits-today": "Habits today", focus: "Focus" };

export function bridge() {
  return window.__WEBVIEW_BRIDGE__ ?? null;
}

// Calls a shell command; rejects with the shell's error text.
export function invoke(command, args = {}, options) {
  const b = bridge();
  if (!b) return Promise.reject("The desktop app is not available.");
  return b.invoke(command, args, options);
}

// For commands whose answer and failure change nothing on the page.
export function tell(command, args) {
  invoke(command, args).catch(() => {});
}

// The widget kind of this window, or null in the main window and in a browser.
export function widgetKind() {
  if (!bridge()) return null;
  const kind = window.__DESKTOP_WIDGET__;
  return typeof kind === "string" && Object.hasOwn(WIDGET_TITLES, kind) ? kind : null;
}

export function widgetTitle(kind) {
  return WIDGET_TITLES[kind];
}

export function isMainWindow() {
  return bridge() !== null && widgetKind() === null;
}

// Served by the desktop app itself: its app scheme, or its localhost host form.
export function isDesktopApp() {
  if (!bridge()) return false;
  return location.protocol === "app:" || (location.protocol === "http:" && location.host === "app.localhost");
}

export function onDesktopLinux() {
  const agent = navigator.userAgent;
  return agent.includes("Linux") && !agent.includes("Android");
}

// Only a Windows window has its title bar drawn by the page.
export function drawsTitleBar() {
  return navigator.userAgent.includes("Windows");
}
