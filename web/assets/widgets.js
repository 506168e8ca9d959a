// The desktop widgets: small frameless windows with one view of the planner
// each. They share the planner's data through browser storage and hand
// anything bigger to the main window.
import { signedInUser, watchSignIn } from "./backend.js";
import { tell, widgetTitle } from "./bridge.js";
import { clock, dayKey, formatDay, h, icon } from "./dom.js";
import { isAppPath } from "./router.js";
import { eventPath, events, eventsOn } from "./store/events.js";
import { endFocus, focusedMinutesOn, focusSession, remainingMs, startFocus, subscribeFocus } from "./store/focus.js";
import { habits, keptOn, toggleHabit } from "./store/habits.js";
import { setDone, tasks, todaysTasks } from "./store/tasks.js";
import { isOutdated } from "./version.js";

const openInApp = (path) => {
  if (isAppPath(path)) tell("desktop_widget_open", { path });
};
const addTask = () => tell("desktop_widget_add_task");

function actionButton(label, run, kind = "") {
  return h("button", { type: "button", class: `button small ${kind}`, onclick: run }, label);
}

function familyDay(body, footer) {
  const today = dayKey();
  const draw = () => {
    const dayEvents = eventsOn(today);
    const dayTasks = todaysTasks(today);
    if (!dayEvents.length && !dayTasks.length) {
      body.replaceChildren(h("div", { class: "widget-empty" }, h("p", { text: "Nothing planned today." }), actionButton("New task", addTask, "primary")));
      return;
    }
    body.replaceChildren(
      h(
        "ul",
        { class: "widget-list" },
        dayEvents.map((event) => h("li", {}, h("span", { class: "event-time", text: event.time || "All day" }), h("button", { type: "button", class: "link", text: event.title, onclick: () => openInApp(eventPath(event)) }))),
        dayTasks.map((task) =>
          h(
            "li",
            {},
            h("input", {
              type: "checkbox",
              class: "check",
              "aria-label": `Done: ${task.title}`,
              onchange: (e) => {
                setDone(task, e.target.checked);
                tasks.push();
              },
            }),
            h("button", { type: "button", class: "link", text: task.title || "Untitled task", onclick: () => openInApp(`/task/${encodeURIComponent(task.id)}`) }),
          ),
        ),
      ),
    );
  };
  footer.append(actionButton([icon("plus"), "Add task"], addTask));
  draw();
  tasks.subscribe(draw);
  events.subscribe(draw);
}

function habitsToday(body, footer) {
  const today = dayKey();
  const progress = h("span", { class: "muted small" });
  const draw = () => {
    const all = habits.all();
    progress.textContent = all.length ? `${all.filter((habit) => keptOn(habit, today)).length} of ${all.length} kept` : "";
    body.replaceChildren(
      all.length
        ? h("ul", { class: "widget-list" }, all.map((habit) => h("li", {}, h("label", { class: "grow" }, h("input", { type: "checkbox", class: "check", checked: keptOn(habit, today), onchange: () => toggleHabit(habit, today) }), habit.name))))
        : h("div", { class: "widget-empty" }, h("p", { text: "Add habits in Kestrune to keep track of them here." }), actionButton("Open Kestrune", () => openInApp("/"), "primary")),
    );
  };
  footer.append(progress);
  draw();
  habits.subscribe(draw);
}

function focus(body) {
  let tick = 0;
  const draw = () => {
    clearInterval(tick);
    const session = focusSession();
    if (session) {
      const time = h("div", { class: "focus-clock", text: clock(remainingMs()) });
      tick = setInterval(() => (time.textContent = clock(remainingMs())), 1000);
      body.replaceChildren(h("div", { class: "widget-focus" }, time, h("p", { class: "muted small", text: `${session.minutes}-minute session` }), actionButton("End session", () => endFocus({ completed: false }))));
    } else {
      const minutes = focusedMinutesOn();
      body.replaceChildren(
        h("div", { class: "widget-focus" }, h("div", { class: "focus-clock idle", text: "25:00" }), h("p", { class: "muted small", text: minutes ? `${minutes} min focused today` : "Ready when you are" }), actionButton("Start focus", () => startFocus(25), "primary")),
      );
    }
  };
  draw();
  subscribeFocus(draw);
}

const VIEWS = { "family-day": familyDay, "habits-today": habitsToday, focus };

export async function mountWidget(container, kind) {
  const title = widgetTitle(kind);
  const body = h("div", { class: "widget-body" });
  const footer = h("footer", { class: "widget-footer" });
  const header = h(
    "header",
    { class: "widget-header", "data-drag-region": true },
    h("span", { class: "widget-title", "data-drag-region": true, text: title }),
    kind === "family-day" ? h("span", { class: "widget-date", "data-drag-region": true, text: formatDay(dayKey(), { weekday: "short", day: "numeric", month: "short" }) }) : null,
    h("button", { type: "button", class: "icon-button", "aria-label": `Hide ${title}`, title: `Hide ${title}`, onclick: () => tell("close_desktop_widget") }, icon("close")),
  );
  document.body.classList.add("widget-window");
  // Signing in or out in the main window changes what the widget may show.
  watchSignIn(() => location.reload());
  if (!signedInUser() || (await isOutdated())) {
    const reason = signedInUser() ? "Update Kestrune to use this widget." : "Sign in to Kestrune to see your day here.";
    body.append(h("div", { class: "widget-empty" }, h("p", { text: reason }), actionButton("Open Kestrune", () => openInApp("/"), "primary")));
  } else {
    VIEWS[kind](body, footer);
  }
  container.replaceChildren(h("div", { class: `widget ${kind}` }, header, body, footer));
}
