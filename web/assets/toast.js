// Short messages at the corner of the planner, optionally with buttons.
import { h } from "./dom.js";

let shelf = null;

export function toast(message, { detail = "", actions = [], timeout = actions.length ? 0 : 5000 } = {}) {
  if (!shelf?.isConnected) {
    shelf = h("div", { class: "toasts", role: "status", "aria-live": "polite" });
    document.body.append(shelf);
  }
  const close = () => item.remove();
  const item = h(
    "div",
    { class: "toast" },
    h("div", { class: "toast-text" }, h("strong", { text: message }), detail ? h("span", { text: detail }) : null),
    h(
      "div",
      { class: "toast-actions" },
      actions.map(({ label, run }) => h("button", { type: "button", class: "button small", text: label, onclick: () => (close(), run()) })),
      h("button", { type: "button", class: "button small ghost", text: actions.length ? "Close" : "OK", onclick: close }),
    ),
  );
  shelf.append(item);
  if (timeout) setTimeout(close, timeout);
}
