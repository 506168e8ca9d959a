// Building blocks that several views share.
import { dayKey, formatDay, h } from "../dom.js";
import { setDone } from "../store/tasks.js";

export function pageHeader(title, subtitle, ...actions) {
  return h(
    "header",
    { class: "page-header" },
    h("div", {}, h("h1", { text: title }), subtitle ? h("p", { class: "subtitle", text: subtitle }) : null),
    actions.length ? h("div", { class: "page-actions" }, actions) : null,
  );
}

export function card(title, ...children) {
  return h("section", { class: "card" }, title ? h("h2", { class: "card-title", text: title }) : null, children);
}

export function empty(text, ...actions) {
  return h("div", { class: "empty" }, h("p", { text }), actions);
}

function dueLabel(task, today = dayKey()) {
  if (!task.due) return "";
  if (task.due < today) return "Overdue";
  if (task.due === today) return "Today";
  return formatDay(task.due, { weekday: "short", month: "short", day: "numeric" });
}

// One task with its check box; `open` decides where its title leads.
export function taskRow(task, { open } = {}) {
  const due = dueLabel(task);
  return h(
    "li",
    { class: `task-row${task.done ? " done" : ""}` },
    h("input", { type: "checkbox", class: "check", "aria-label": `Done: ${task.title}`, checked: task.done, onchange: (event) => setDone(task, event.target.checked) }),
    open(task),
    due ? h("span", { class: `tag${due === "Overdue" ? " warn" : ""}`, text: due }) : null,
    task.remindAt && !task.done ? h("span", { class: "tag", text: "Reminder" }) : null,
  );
}

export function taskLink(task) {
  return h("a", { href: `/task/${encodeURIComponent(task.id)}`, "data-route": true, class: "task-title", text: task.title || "Untitled task" });
}
