// The signed-out start: who is planning?
import { rememberPlace, signInAs } from "../auth.js";
import { h } from "../dom.js";

export function signInView({ onSignedIn }) {
  rememberPlace();
  const name = h("input", { type: "text", class: "input", autocomplete: "name", placeholder: "Your first name", "aria-label": "Your name", required: true });
  const button = h("button", { type: "submit", class: "button primary large", text: "Continue" });
  const form = h(
    "form",
    {
      class: "signin-form",
      onsubmit: async (event) => {
        event.preventDefault();
        if (!name.value.trim()) return;
        button.disabled = true;
        onSignedIn(await signInAs(name.value));
      },
    },
    h("label", { class: "field" }, h("span", { class: "field-label", text: "What should we call you?" }), name),
    button,
  );
  queueMicrotask(() => name.focus());
  return h(
    "main",
    { class: "signin" },
    h(
      "div",
      { class: "signin-card" },
      h("div", { class: "shell-brand" }, h("img", { src: "/assets/icon.svg", alt: "" }), h("span", { text: "Kestrune" })),
      h("h1", { text: "Plan your day, together." }),
      h("p", { class: "muted", text: "Tasks, calendar, habits and lessons for you and your household." }),
      form,
      h("p", { class: "fineprint" }, h("a", { href: "/privacy.html", text: "Privacy & your data" })),
    ),
  );
}
