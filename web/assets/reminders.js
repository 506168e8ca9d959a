// Task reminders: when one is due it rings in the page, or as a desktop
// notification when the planner is not in front, and the answer acts on it.
import { bridge, invoke } from "./bridge.js";
import { inFront, webNotification } from "./notify.js";
import { navigate } from "./router.js";
import { readText, writeText } from "./storage.js";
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

function ring(task) {
  const again = (task.rings ?? 0) > 0;
  tasks.put({ ...task, reminded: true, rings: (task.rings ?? 0) + 1 });
  const body = task.notes || "Reminder";
  const actions = [{ action: "done", title: "Done" }, snoozeButton(snoozeChoice())];
  const inWebEngine = () => webNotification(task.title, body, { tag: task.id, onClick: () => answer(task.id, "open") });
  if (inFront()) {
    toast(task.title, { detail: body, actions: actions.map(({ action, title }) => ({ label: title, run: () => answer(task.id, action) })) });
  } else if (bridge()) {
    invoke("show_notification", { title: task.title, body, actions, openOnClick: true, replaces: `${task.id}|`, again }).then(
      (choice) => answer(task.id, choice),
      inWebEngine,
    );
  } else {
    inWebEngine();
  }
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
  } finally {
    checking = false;
  }
}

// Rings due reminders while the planner is shown; gives a stop function.
export function startReminders() {
  const timer = setInterval(check, 15_000);
  const stop = tasks.subscribe(check);
  check();
  return () => {
    clearInterval(timer);
    stop();
  };
}
