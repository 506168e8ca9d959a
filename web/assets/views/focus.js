// The focus timer page.
import { clock, dayKey, formatTime, h } from "../dom.js";
import { endFocus, focusLog, focusSession, remainingMs, startFocus, subscribeFocus } from "../store/focus.js";
import { card, empty, pageHeader } from "./parts.js";

const LENGTHS = [15, 25, 45, 60];

export function focusView() {
  let minutes = 25;
  const panel = h("div", { class: "focus-panel" });
  const history = h("div");
  let tick = 0;

  const draw = () => {
    clearInterval(tick);
    const session = focusSession();
    if (session) {
      const time = h("div", { class: "focus-clock", text: clock(remainingMs()) });
      const bar = h("progress", { max: session.minutes * 60, value: session.minutes * 60 - remainingMs() / 1000, "aria-label": "Focus progress" });
      tick = setInterval(() => {
        time.textContent = clock(remainingMs());
        bar.value = session.minutes * 60 - remainingMs() / 1000;
      }, 1000);
      panel.replaceChildren(time, bar, h("p", { class: "muted", text: `${session.minutes}-minute session` }), h("button", { type: "button", class: "button", text: "End session", onclick: () => endFocus({ completed: false }) }));
    } else {
      const choices = h(
        "div",
        { class: "segmented", role: "radiogroup", "aria-label": "Length" },
        LENGTHS.map((length) =>
          h("button", {
            type: "button",
            role: "radio",
            "aria-checked": String(length === minutes),
            text: `${length} min`,
            onclick: () => {
              minutes = length;
              draw();
            },
          }),
        ),
      );
      panel.replaceChildren(h("div", { class: "focus-clock idle", text: clock(minutes * 60_000) }), choices, h("button", { type: "button", class: "button primary large", text: "Start focus", onclick: () => startFocus(minutes) }));
    }
    const today = focusLog().filter((entry) => dayKey(new Date(entry.startedAt)) === dayKey());
    history.replaceChildren(
      today.length
        ? h("ul", { class: "event-list" }, today.map((entry) => h("li", {}, h("span", { class: "event-time", text: formatTime(new Date(entry.startedAt)) }), h("span", { text: `${Math.round((entry.endedAt - entry.startedAt) / 60_000)} min${entry.completed ? "" : " (ended early)"}` }))))
        : empty("Your focus sessions of today show up here."),
    );
  };

  draw();
  const stop = subscribeFocus(draw);
  return {
    title: "Focus",
    node: h("div", {}, pageHeader("Focus", "One thing at a time."), h("div", { class: "grid" }, card(null, panel), card("Today", history))),
    dispose: () => {
      stop();
      clearInterval(tick);
    },
  };
}
