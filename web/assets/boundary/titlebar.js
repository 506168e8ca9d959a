// The window's title bar: the shell learns the colours of the page's theme;
// under Windows the page also draws the bar with its own window buttons.
import { drawsTitleBar, invoke, tell } from "../bridge.js";
import { h, icon } from "../dom.js";

const WATCHED = ["data-theme", "data-custom-theme", "data-custom-bg", "data-theme-preset", "style", "class"];

// "#rgb", "#rrggbb" or "rgb(r, g, b)" as three integers.
function channels(text) {
  const value = text.trim();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(value);
  if (hex) {
    const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d) : hex[1].match(/../g);
    return digits.map((d) => parseInt(d, 16));
  }
  const rgb = /^rgba?\(\s*(\d+)[,\s]+(\d+)[,\s]+(\d+)/.exec(value);
  return rgb ? rgb.slice(1, 4).map((n) => Math.min(255, Number(n))) : [0, 0, 0];
}

function themeColours() {
  const root = document.documentElement;
  const css = getComputedStyle(root);
  return {
    caption: channels(css.getPropertyValue("--titlebar-bg")),
    text: channels(css.getPropertyValue("--titlebar-fg")),
    dark: root.dataset.theme === "dark",
  };
}

function followThemeColours() {
  let last = null;
  let frame = 0;
  const send = () => {
    frame = 0;
    const values = themeColours();
    const key = JSON.stringify(values);
    if (key === last) return;
    last = key;
    invoke("set_title_bar_colors", values).catch(() => {
      if (last === key) last = null;
    });
  };
  send();
  new MutationObserver(() => {
    frame ||= requestAnimationFrame(send);
  }).observe(document.documentElement, { attributes: true, attributeFilter: WATCHED });
}

function windowButton(label, name, command) {
  return h("button", { class: "titlebar-button", type: "button", "aria-label": label, title: label, onclick: () => tell(command, { label: "main" }) }, icon(name));
}

function drawnBar() {
  const maximize = windowButton("Maximize", "maximize", "plugin:window|toggle_maximize");
  const showMaximized = () =>
    invoke("plugin:window|is_maximized", { label: "main" })
      .then((maximized) => {
        const label = maximized === true ? "Restore" : "Maximize";
        maximize.setAttribute("aria-label", label);
        maximize.title = label;
      })
      .catch(() => {});
  // Resting on the maximise button offers the desktop's window layouts.
  let rest = 0;
  maximize.addEventListener("pointerenter", () => {
    rest = setTimeout(() => tell("show_snap_layouts"), 600);
  });
  for (const type of ["pointerleave", "pointerdown"]) maximize.addEventListener(type, () => clearTimeout(rest));
  addEventListener("resize", showMaximized);
  showMaximized();
  return h(
    "header",
    { class: "titlebar", "data-drag-region": true },
    h("span", { class: "titlebar-title", "data-drag-region": true, text: "Kestrune" }),
    h("div", { class: "titlebar-buttons" }, windowButton("Minimize", "minimize", "plugin:window|minimize"), maximize, windowButton("Close", "close", "plugin:window|close")),
  );
}

// Mounts the title bar of the main window into `slot`.
export function mountTitleBar(slot) {
  if (drawsTitleBar()) slot.append(drawnBar());
  followThemeColours();
}
