// Task reminders and household events: when one is due it rings in the
// page, or as a desktop notification with its buttons when the planner is
// not in front, and the answer acts on it.
import { bridge, invoke } from "./bridge.js";
import { inFront, webNotification } from "./notify.js";
import { navigate } from "./router.js";
import { readText, writeText } from "./storage.js";
import { eventPath, events } from "./store/events.js";
import { setDone, tasks } from "./store/tasks.js";
import { toast } from "./toast.js";

const SNOOZE_KEY = "kestrune.snooze";
export const SNOOZE_CHOICES = ["5", "10", "30", "60", "tomorrow"];

export function snoozeChoice() {
  const stored = readText(SNOOZE_KEY);
  return SNOOZE_CHOICES.includes(stored) ? stored : "10";
}

export function setSnoozeChoice(choice) {
  writeText(SNOOZE_KEY, choice);
}

export function snoozeLabel(choice) {
  if (choice === "tomorrow") return "Snooze until tomorrow";
  return choice === "60" ? "Snooze 1 hour" : `Snooze ${choice} min`;
}

function snoozeButton(choice) {
  const action = { 10: "snooze", 60: "snoozeHour", tomorrow: "snoozeTomorrow" }[choice] ?? `snooze-${choice}`;
  return { action, title: snoozeLabel(choice) };
}

// When a snooze answer rings again, or null for any other answer.
function snoozedUntil(answer, now = new Date()) {
  if (answer === "snoozeTomorrow") return new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 9).getTime();
  const minutes = { snooze: 10, snoozeHour: 60 }[answer] ?? Number(/^snooze-([1-9]\d{0,3})$/.exec(answer)?.[1]);
  return minutes >= 1 && minutes <= 1380 ? now.getTime() + minutes * 60_000 : null;
}

function answer(id, choice) {
  const task = tasks.get(id);
  if (!task || typeof choice !== "string") return;
  const until = snoozedUntil(choice);
  if (choice === "open") navigate(`/task/${encodeURIComponent(id)}`);
  else if (choice === "done") setDone(task, true);
  else if (until !== null) tasks.put({ ...task, reminded: false, snoozeUntil: until });
}

function dueAt(task) {
  return task.snoozeUntil || new Date(task.remindAt).getTime();
}

// Rings one reminder: in the page when it is in front, else as a desktop
// notification whose answer (a button's id, "open" for a click on its body,
// or null) goes to `onAnswer`. Without the shell's notifications, the web
// engine's own stand in.
function alert({ title, body, actions, tag, again, onAnswer }) {
  const inWebEngine = () => webNotification(title, body, { tag, onClick: () => onAnswer("open") });
  if (inFront()) {
    toast(title, { detail: body, actions: actions.map(({ action, title: label }) => ({ label, run: () => onAnswer(action) })) });
  } else if (bridge()) {
    invoke("show_notification", { title, body, actions, openOnClick: true, replaces: tag, again }).then(onAnswer, inWebEngine);
  } else {
    inWebEngine();
  }
}

function ring(task) {
  const again = (task.rings ?? 0) > 0;
  tasks.put({ ...task, reminded: true, rings: (task.rings ?? 0) + 1 });
  alert({
    title: task.title,
    body: task.notes || "Reminder",
    actions: [{ action: "done", title: "Done" }, snoozeButton(snoozeChoice())],
    tag: `${task.id}|`,
    again,
    onAnswer: (choice) => answer(task.id, choice),
  });
}

// An event rings once when it starts (again after "later"), and not at all
// when the planner first sees it more than an hour late.
const EVENT_LATE = 60 * 60_000;
const EVENT_LATER = 5 * 60_000;

function eventStart(event) {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(event.date ?? "") || !/^\d{2}:\d{2}$/.test(event.time ?? "")) return NaN;
  return new Date(`${event.date}T${event.time}`).getTime();
}

function eventDue(event, now) {
  const occurrence = `${event.date} ${event.time}`;
  if (event.snoozeUntil) return event.snoozeUntil <= now;
  const start = eventStart(event);
  return event.rang !== occurrence && start <= now && now - start < EVENT_LATE;
}

function answerEvent(id, choice) {
  const event = events.get(id);
  if (!event || typeof choice !== "string") return;
  if (choice === "open") navigate(eventPath(event));
  else if (choice === "later") events.put({ ...event, snoozeUntil: Date.now() + EVENT_LATER });
}

function ringEvent(event) {
  const again = Boolean(event.snoozeUntil);
  events.put({ ...event, rang: `${event.date} ${event.time}`, snoozeUntil: 0 });
  alert({
    title: event.title || "Event",
    body: `Starts at ${event.time}`,
    actions: [
      { action: "open", title: "Show in calendar" },
      { action: "later", title: "Remind me in 5 min" },
    ],
    tag: `${event.id}|${event.date}`,
    again,
    onAnswer: (choice) => answerEvent(event.id, choice),
  });
}

// Ringing changes the task, which calls `check` again: that inner call waits.
let checking = false;
function check() {
  if (checking) return;
  checking = true;
  const now = Date.now();
  try {
    for (const task of tasks.all()) {
      if (!task.done && task.remindAt && !task.reminded && dueAt(task) <= now) ring(task);
    }
    for (const event of events.all()) {
      if (eventDue(event, now)) ringEvent(event);
    }
  } finally {
    checking = false;
  }
}

// Rings due reminders while the planner is shown; gives a stop function.
export function startReminders() {
  const timer = setInterval(check, 15_000);
  const stops = [tasks.subscribe(check), events.subscribe(check)];
  check();
  return () => {
    clearInterval(timer);
    stops.forEach((stop) => stop());
  };
}
