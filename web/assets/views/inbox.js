// All tasks, the composer for new ones, and the export.
import { saveFile } from "../downloads.js";
import { dayKey, h, icon } from "../dom.js";
import { attachEditor, createTask, tasks } from "../store/tasks.js";
import { card, empty, pageHeader, taskLink, taskRow } from "./parts.js";

function csvField(value) {
  const text = String(value ?? "");
  return /[",\n\r]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

function tasksCsv(list) {
  const rows = [["Title", "Notes", "Due", "Reminder", "Done"], ...list.map((t) => [t.title, t.notes, t.due, t.remindAt, t.done ? "yes" : "no"])];
  return new TextEncoder().encode(`${rows.map((row) => row.map(csvField).join(",")).join("\r\n")}\r\n`);
}

// The new-task form. Its draft is handed over on save, quit or session end.
function composer(onClose) {
  const title = h("input", { type: "text", class: "input grow", placeholder: "What needs doing?", "aria-label": "Task title", required: true });
  const due = h("input", { type: "date", class: "input", "aria-label": "Due date", value: dayKey() });
  const handOver = () => {
    if (!title.value.trim()) return;
    createTask({ title: title.value.trim(), due: due.value });
    title.value = "";
  };
  const detach = attachEditor(handOver);
  const form = h(
    "form",
    {
      class: "composer card",
      onsubmit: (event) => {
        event.preventDefault();
        handOver();
        title.focus();
      },
    },
    h("div", { class: "row" }, title, due),
    h("div", { class: "row end" }, h("button", { type: "button", class: "button ghost", text: "Close", onclick: () => onClose() }), h("button", { type: "submit", class: "button primary", text: "Add task" })),
  );
  queueMicrotask(() => title.focus());
  return { form, close: () => (handOver(), detach()) };
}

export function inboxView({ query }) {
  const status = h("p", { class: "status", role: "status" });
  const openList = h("div");
  const doneList = h("div");
  const composerSlot = h("div");
  let open = null;

  const closeComposer = () => {
    open?.close();
    open = null;
    composerSlot.replaceChildren();
    if (location.search) history.replaceState(null, "", "/inbox");
  };
  const showComposer = () => {
    if (open) return open.form.querySelector("input").focus();
    open = composer(closeComposer);
    composerSlot.replaceChildren(open.form);
  };
  const draw = () => {
    const all = tasks.all();
    const pending = all.filter((task) => !task.done).sort((a, b) => (a.due || "9999").localeCompare(b.due || "9999"));
    const done = all.filter((task) => task.done);
    openList.replaceChildren(pending.length ? h("ul", { class: "task-list" }, pending.map((task) => taskRow(task, { open: taskLink }))) : empty("Your inbox is clear."));
    doneList.replaceChildren(done.length ? h("details", { class: "done-list" }, h("summary", { text: `Done (${done.length})` }), h("ul", { class: "task-list" }, done.map((task) => taskRow(task, { open: taskLink })))) : "");
  };
  const exportTasks = async () => {
    status.textContent = "Saving…";
    try {
      await saveFile(`kestrune-tasks-${dayKey()}.csv`, tasksCsv(tasks.all()), "text/csv");
      status.textContent = "Tasks exported to your downloads.";
    } catch (message) {
      status.textContent = message;
    }
  };

  if (query.get("compose") === "1") showComposer();
  draw();
  const stop = tasks.subscribe(draw);
  return {
    title: "Inbox",
    node: h(
      "div",
      {},
      pageHeader(
        "Inbox",
        "Everything you plan to do.",
        h("button", { type: "button", class: "button", onclick: exportTasks }, icon("download"), "Export"),
        h("button", { type: "button", class: "button primary", onclick: showComposer }, icon("plus"), "New task"),
      ),
      status,
      composerSlot,
      card(null, openList, doneList),
    ),
    dispose: () => {
      stop();
      open?.close();
    },
  };
}
