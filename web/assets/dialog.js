// A modal confirmation inside the page. Resolves true when the user confirms.
import { h } from "./dom.js";

export function confirm({ title, body, confirm: confirmLabel, cancel: cancelLabel }) {
  return new Promise((resolve) => {
    const dialog = h(
      "dialog",
      { class: "dialog", "aria-labelledby": "dialog-title" },
      h("h2", { id: "dialog-title", text: title }),
      body ? h("p", { class: "dialog-body", text: body }) : null,
      h(
        "div",
        { class: "dialog-actions" },
        h("button", { type: "button", class: "button", text: cancelLabel, onclick: () => dialog.close("cancel") }),
        h("button", { type: "button", class: "button primary", text: confirmLabel, onclick: () => dialog.close("confirm") }),
      ),
    );
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(dialog.returnValue === "confirm");
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}
