// Settings: appearance, notifications, stored lesson files and the account.
import { signedInUser, signOut } from "../backend.js";
import { isMainWindow } from "../bridge.js";
import { keepsInTray, setKeepInTray } from "../boundary/tray.js";
import { formatBytes, h } from "../dom.js";
import { audioCopies, dropLessonMedia, storedLessonBytes } from "../lessons.js";
import { SNOOZE_CHOICES, setSnoozeChoice, snoozeChoice, snoozeLabel } from "../reminders.js";
import { applyAppearance, appearance } from "../theme.js";
import { runningVersion } from "../version.js";
import { pageHeader } from "./parts.js";

function section(id, title, ...rows) {
  return h("section", { class: "card settings-section", id }, h("h2", { class: "card-title", text: title }), rows);
}

function setting(label, hint, control) {
  return h("div", { class: "setting" }, h("div", {}, h("div", { class: "setting-label", text: label }), hint ? h("div", { class: "muted small", text: hint }) : null), control);
}

function segmented(label, options, current, choose) {
  const group = h("div", { class: "segmented", role: "radiogroup", "aria-label": label });
  const draw = (value) =>
    group.replaceChildren(
      ...options.map(([key, text]) =>
        h("button", {
          type: "button",
          role: "radio",
          "aria-checked": String(key === value),
          text,
          onclick: () => {
            choose(key);
            draw(key);
          },
        }),
      ),
    );
  draw(current);
  return group;
}

function appearanceSection() {
  const now = appearance();
  return section(
    "appearance",
    "Appearance",
    setting("Theme", null, segmented("Theme", [["light", "Light"], ["dark", "Dark"]], now.mode, (mode) => applyAppearance({ mode }))),
    setting("Text size", null, segmented("Text size", [["small", "Small"], ["default", "Default"], ["large", "Large"]], now.textSize, (textSize) => applyAppearance({ textSize }))),
  );
}

function notificationsSection() {
  const snooze = h("select", { class: "input", "aria-label": "Snooze length", onchange: (event) => setSnoozeChoice(event.target.value) }, SNOOZE_CHOICES.map((choice) => h("option", { value: choice, text: snoozeLabel(choice), selected: choice === snoozeChoice() })));
  const tray = isMainWindow()
    ? setting(
        "Keep running in the tray",
        "Reminders still ring when the window is closed.",
        h("input", { type: "checkbox", class: "switch", role: "switch", "aria-label": "Keep running in the tray", checked: keepsInTray(), onchange: (event) => setKeepInTray(event.target.checked) }),
      )
    : null;
  return section("notifications", "Notifications", tray, setting("Snooze button", "What the snooze button of a reminder offers.", snooze));
}

function storageSection() {
  const used = h("strong", { text: "…" });
  const copies = h("span", { class: "muted small" });
  const remove = h("button", { type: "button", class: "button danger ghost", text: "Delete lesson files" });
  const refresh = async () => {
    used.textContent = formatBytes(await storedLessonBytes());
    const held = audioCopies();
    copies.textContent = held.count ? `${held.count} narrations (${formatBytes(held.bytes)}) are loaded in this window.` : "";
  };
  remove.addEventListener("click", async () => {
    remove.disabled = true;
    await dropLessonMedia();
    await refresh();
    remove.disabled = false;
  });
  refresh();
  return section("storage", "Storage", setting("Lesson files on this computer", "Pictures and narrations of courses, kept so lessons work offline.", used), h("div", { class: "row end" }, copies, remove));
}

function accountSection(onSignOut) {
  const version = h("span", { class: "muted small" });
  runningVersion().then((v) => (version.textContent = v ? `Kestrune ${v.text}` : ""));
  const user = signedInUser();
  return section(
    "account",
    "Account",
    setting(user?.name ?? "", user?.household ? "Member of a household." : "Signed in on this computer.", h("button", { type: "button", class: "button", text: "Sign out", onclick: () => (signOut(), onSignOut()) })),
    h("div", { class: "row end" }, version),
  );
}

// What a detour through the browser (connecting a calendar, confirming an
// address) came back with, as its return link put it in the address.
function returnNotice(query) {
  const error = query.get("error_description");
  const message = query.get("message");
  if (!error && !message) return null;
  return h("p", { class: `notice${error ? " warn" : ""}`, role: "status", text: error ?? message });
}

export function settingsView({ hash, query }, { onSignOut }) {
  const node = h("div", {}, pageHeader("Settings"), returnNotice(query), appearanceSection(), notificationsSection(), isMainWindow() ? storageSection() : null, accountSection(onSignOut));
  if (hash) requestAnimationFrame(() => document.getElementById(hash.slice(1))?.scrollIntoView({ block: "start" }));
  return { title: "Settings", node };
}
