// Habits with the last seven days and their streaks.
import { addDays, dayKey, formatDay, h, icon } from "../dom.js";
import { createHabit, habits, keptOn, streak, toggleHabit } from "../store/habits.js";
import { card, empty, pageHeader } from "./parts.js";

export function habitsView() {
  const today = dayKey();
  const days = Array.from({ length: 7 }, (_, i) => addDays(today, i - 6));
  const list = h("div");

  const draw = () => {
    const all = habits.all();
    list.replaceChildren(
      all.length
        ? h(
            "table",
            { class: "habit-table" },
            h("thead", {}, h("tr", {}, h("th", { text: "Habit" }), days.map((d) => h("th", { text: formatDay(d, { weekday: "narrow" }), title: formatDay(d) })), h("th", { text: "Streak" }), h("th"))),
            h(
              "tbody",
              {},
              all.map((habit) =>
                h(
                  "tr",
                  {},
                  h("td", { class: "habit-name", text: habit.name }),
                  days.map((d) => h("td", {}, h("input", { type: "checkbox", class: "check", checked: keptOn(habit, d), "aria-label": `${habit.name}, ${formatDay(d)}`, onchange: () => toggleHabit(habit, d) }))),
                  h("td", { class: "streak", text: `${streak(habit, today)} d` }),
                  h("td", {}, h("button", { type: "button", class: "icon-button", "aria-label": `Remove ${habit.name}`, onclick: () => habits.remove(habit.id) }, icon("close"))),
                ),
              ),
            ),
          )
        : empty("Start with something small, like a glass of water in the morning."),
    );
  };

  const name = h("input", { type: "text", class: "input grow", placeholder: "New habit", "aria-label": "Habit name", required: true });
  const form = h(
    "form",
    {
      class: "row",
      onsubmit: (event) => {
        event.preventDefault();
        if (!name.value.trim()) return;
        createHabit(name.value.trim());
        name.value = "";
      },
    },
    name,
    h("button", { type: "submit", class: "button primary", text: "Add habit" }),
  );

  draw();
  const stop = habits.subscribe(draw);
  return { title: "Habits", node: h("div", {}, pageHeader("Habits", "Small things, kept every day."), card(null, list, form)), dispose: stop };
}
