// The start page: today's tasks, schedule, habits and focus at a glance.
import { signedInUser } from "../backend.js";
import { dayKey, formatDay, h, icon } from "../dom.js";
import { eventPath, events, eventsOn } from "../store/events.js";
import { focusedMinutesOn, focusSession, remainingMs, subscribeFocus } from "../store/focus.js";
import { habits, keptOn, toggleHabit } from "../store/habits.js";
import { tasks, todaysTasks } from "../store/tasks.js";
import { card, empty, pageHeader, taskLink, taskRow } from "./parts.js";

function greeting(hour = new Date().getHours()) {
  return hour < 12 ? "Good morning" : hour < 18 ? "Good afternoon" : "Good evening";
}

function addTaskButton() {
  return h("a", { class: "button primary", href: "/inbox?compose=1", "data-route": true }, icon("plus"), "Add task");
}

export function todayView() {
  const today = dayKey();
  const taskList = h("div");
  const schedule = h("div");
  const habitList = h("div");
  const focus = h("div");

  const drawTasks = () => {
    const list = todaysTasks(today);
    taskList.replaceChildren(list.length ? h("ul", { class: "task-list" }, list.map((task) => taskRow(task, { open: taskLink }))) : empty("Nothing left for today."));
  };
  const drawSchedule = () => {
    const list = eventsOn(today);
    schedule.replaceChildren(
      list.length
        ? h("ul", { class: "event-list" }, list.map((event) => h("li", {}, h("span", { class: "event-time", text: event.time || "All day" }), h("a", { href: eventPath(event), "data-route": true, text: event.title }))))
        : empty("No events today.", h("a", { class: "button small", href: "/calendar", "data-route": true, text: "Open calendar" })),
    );
  };
  const drawHabits = () => {
    const list = habits.all();
    const kept = list.filter((habit) => keptOn(habit, today)).length;
    habitList.replaceChildren(
      ...(list.length
        ? [
            h("p", { class: "muted small", text: `${kept} of ${list.length} kept today` }),
            h("ul", { class: "habit-checks" }, list.map((habit) => h("li", {}, h("label", {}, h("input", { type: "checkbox", class: "check", checked: keptOn(habit, today), onchange: () => toggleHabit(habit, today) }), habit.name)))),
          ]
        : [empty("No habits yet.", h("a", { class: "button small", href: "/habits", "data-route": true, text: "Start a habit" }))]),
    );
  };
  const drawFocus = () => {
    const running = focusSession();
    const minutes = focusedMinutesOn(today);
    focus.replaceChildren(
      running
        ? h("p", { class: "focus-line" }, h("strong", { text: `${Math.ceil(remainingMs() / 60_000)} min` }), " left in your focus session")
        : h("p", { class: "muted", text: minutes ? `${minutes} min focused today.` : "No focus time yet today." }),
      h("a", { class: "button", href: "/focus", "data-route": true, text: running ? "Open focus" : "Start focusing" }),
    );
  };

  drawTasks();
  drawSchedule();
  drawHabits();
  drawFocus();
  const stops = [tasks.subscribe(drawTasks), events.subscribe(drawSchedule), habits.subscribe(drawHabits), subscribeFocus(drawFocus)];
  const name = signedInUser()?.name;
  return {
    title: "Today",
    node: h(
      "div",
      {},
      pageHeader(`${greeting()}${name ? `, ${name}` : ""}`, formatDay(today), addTaskButton()),
      h("div", { class: "grid" }, card("Tasks", taskList), card("Schedule", schedule), card("Habits", habitList), card("Focus", focus)),
    ),
    dispose: () => stops.forEach((stop) => stop()),
  };
}
