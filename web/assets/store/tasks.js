// The planner's tasks. Edits are written shortly after they are made; open
// editors hold drafts of their own until they hand them over.
import { dayKey, newId } from "../dom.js";
import { collection } from "./collection.js";

export const tasks = collection("kestrune.tasks", { delay: 1500 });

const editors = new Set();

// An open editor registers how to hand over its pending edits.
export function attachEditor(handOver) {
  editors.add(handOver);
  return () => editors.delete(handOver);
}

// The store's save hook: take the editors' drafts, then write everything.
export async function saveTasks() {
  for (const handOver of editors) handOver();
  tasks.push();
}

export function createTask(fields) {
  return tasks.put({ id: newId(), title: "", notes: "", due: "", remindAt: "", done: false, createdAt: Date.now(), ...fields });
}

// A task with edited fields; a changed reminder time rings afresh.
export function editTask(task, fields) {
  const next = { ...task, ...fields };
  if (fields.remindAt !== undefined && fields.remindAt !== task.remindAt) Object.assign(next, { reminded: false, rings: 0, snoozeUntil: 0 });
  return tasks.put(next);
}

export function setDone(task, done) {
  return tasks.put({ ...task, done });
}

// Open tasks due today or earlier, and open tasks without a day.
export function todaysTasks(today = dayKey()) {
  return tasks
    .all()
    .filter((task) => !task.done && (!task.due || task.due <= today))
    .sort((a, b) => (a.due || "9999").localeCompare(b.due || "9999") || a.createdAt - b.createdAt);
}
