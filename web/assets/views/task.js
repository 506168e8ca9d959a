// One task in its editor. Edits stay a draft until saved, the editor closes,
// or the app quits or the session ends.
import { confirm } from "../dialog.js";
import { h } from "../dom.js";
import { saveFile } from "../downloads.js";
import { linkList } from "../links/found.js";
import { navigate } from "../router.js";
import { attachEditor, editTask, tasks } from "../store/tasks.js";
import { card, empty, pageHeader } from "./parts.js";

function field(label, control) {
  return h("label", { class: "field" }, h("span", { class: "field-label", text: label }), control);
}

export function taskView({ params }) {
  const task = tasks.get(params.id);
  if (!task) {
    return { title: "Task", node: h("div", {}, pageHeader("Task"), card(null, empty("This task is not in your planner.", h("a", { href: "/inbox", "data-route": true, text: "Back to the inbox" })))) };
  }
  const title = h("input", { type: "text", class: "input", value: task.title, "aria-label": "Title" });
  const notes = h("textarea", { class: "input", rows: 4, text: task.notes, "aria-label": "Notes" });
  const due = h("input", { type: "date", class: "input", value: task.due });
  const remindAt = h("input", { type: "datetime-local", class: "input", value: task.remindAt });
  const done = h("input", { type: "checkbox", class: "check", checked: task.done });
  const status = h("p", { class: "status", role: "status" });
  let dirty = false;
  // The links written in the title and notes, clickable while editing.
  const links = h("div", { class: "task-links" });
  const showLinks = () => links.replaceChildren(linkList(`${title.value}\n${notes.value}`) ?? "");
  showLinks();
  const saveNotes = async () => {
    status.textContent = "Saving…";
    try {
      await saveFile(`${title.value.trim() || "Task"}.md`, new TextEncoder().encode(`# ${title.value.trim()}\n\n${notes.value}\n`), "text/markdown");
      status.textContent = "";
    } catch (message) {
      status.textContent = message;
    }
  };

  const handOver = () => {
    if (!dirty) return;
    dirty = false;
    const current = tasks.get(task.id);
    if (current) editTask(current, { title: title.value.trim() || current.title, notes: notes.value, due: due.value, remindAt: remindAt.value, done: done.checked });
  };
  const detach = attachEditor(handOver);
  const remove = async () => {
    if (!(await confirm({ title: "Delete this task?", body: task.title, confirm: "Delete", cancel: "Keep" }))) return;
    dirty = false;
    tasks.remove(task.id);
    navigate("/inbox");
  };

  const form = h(
    "form",
    {
      class: "editor",
      oninput: () => {
        dirty = true;
        status.textContent = "";
        showLinks();
      },
      onsubmit: (event) => {
        event.preventDefault();
        handOver();
        status.textContent = "Saved.";
      },
    },
    field("Title", title),
    field("Notes", notes),
    links,
    h("div", { class: "row" }, field("Due", due), field("Remind me", remindAt)),
    h("label", { class: "inline" }, done, "Done"),
    h("div", { class: "row end" }, status, h("button", { type: "button", class: "button danger ghost", text: "Delete", onclick: remove }), h("button", { type: "button", class: "button ghost", text: "Save as file", onclick: saveNotes }), h("button", { type: "submit", class: "button primary", text: "Save" })),
  );
  return {
    title: task.title || "Task",
    node: h("div", {}, pageHeader(task.title || "Untitled task", "Changes are kept when you leave this page.", h("a", { href: "/inbox", class: "button ghost", "data-route": true, text: "Inbox" })), card(null, form)),
    dispose: () => {
      handOver();
      detach();
    },
  };
}
