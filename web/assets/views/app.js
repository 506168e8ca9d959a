// The planner: sign-in, the minimum-version gate, and the planner's frame with
// its sections. In the desktop app's main window the frame also carries full
// screen, the update banner and the shell's add-task and open requests.
import { signedInUser } from "../backend.js";
import { isMainWindow } from "../bridge.js";
import { addSaveHook } from "../boundary/hooks.js";
import { mountFullScreen } from "../boundary/fullscreen.js";
import { confirm } from "../dialog.js";
import { h, icon } from "../dom.js";
import { alertUser } from "../notify.js";
import { startReminders } from "../reminders.js";
import { isAppPath, matchRoute, navigate, onNavigate } from "../router.js";
import { endFocus, finishSessionsWhenDue, focusSession, recordFocus, subscribeFocus } from "../store/focus.js";
import { saveTasks } from "../store/tasks.js";
import { mountUpdateBanner } from "../update.js";
import { isOutdated } from "../version.js";
import { calendarView } from "./calendar.js";
import { coursesView } from "./courses.js";
import { focusView } from "./focus.js";
import { habitsView } from "./habits.js";
import { inboxView } from "./inbox.js";
import { inviteView } from "./invite.js";
import { outdatedView } from "./outdated.js";
import { card, empty, pageHeader } from "./parts.js";
import { settingsView } from "./settings.js";
import { signInView } from "./signin.js";
import { taskView } from "./task.js";
import { todayView } from "./today.js";

const HOUR = 3_600_000;

const ROUTES = [
  ["/", todayView],
  ["/inbox", inboxView],
  ["/task/:id", taskView],
  ["/calendar", calendarView],
  ["/habits", habitsView],
  ["/focus", focusView],
  ["/lessons", coursesView],
  ["/courses/:course", coursesView],
  ["/settings", settingsView],
  ["/invite/:code", inviteView],
];

function notFound() {
  return { title: "Not found", node: h("div", {}, pageHeader("Not here"), card(null, empty("This page is not part of your planner.", h("a", { href: "/", "data-route": true, text: "Go to today" })))) };
}

function sidebar(sections) {
  const links = sections.map((section) => h("a", { href: section.path, "data-route": true, "data-path": section.path }, icon(section.icon), h("span", { text: section.title })));
  const user = signedInUser();
  const nav = h(
    "aside",
    { class: "sidebar" },
    h("div", { class: "shell-brand" }, h("img", { src: "/assets/icon.svg", alt: "" }), h("span", { text: "Kestrune" })),
    h("nav", { "aria-label": "Planner" }, h("ul", {}, links.map((link) => h("li", {}, link)))),
    h("div", { class: "sidebar-footer" }, h("span", { class: "avatar", text: user.name.slice(0, 1).toUpperCase() }), h("span", { text: user.name })),
  );
  const mark = (pathname) => {
    for (const link of links) {
      const path = link.dataset.path;
      const current = path === "/" ? pathname === "/" : pathname.startsWith(path) || (path === "/lessons" && pathname.startsWith("/courses/"));
      if (current) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
  };
  return { nav, mark };
}

// Asks before leaving a running focus session; true when the user lets it go.
async function letFocusGo() {
  if (!focusSession()) return true;
  const end = await confirm({ title: "End your focus?", body: "Your focus session is still running.", confirm: "End focus", cancel: "Keep focusing" });
  if (end) endFocus({ completed: false });
  return end;
}

// The desktop app's requests while the planner is shown.
function followShellRequests() {
  const onAddTask = async () => {
    if (await letFocusGo()) navigate("/inbox?compose=1");
  };
  const onOpen = async (event) => {
    if (isAppPath(event.detail) && (await letFocusGo())) navigate(event.detail);
  };
  addEventListener("app:desktop-add-task", onAddTask);
  addEventListener("app:desktop-open", onOpen);
  return () => {
    removeEventListener("app:desktop-add-task", onAddTask);
    removeEventListener("app:desktop-open", onOpen);
  };
}

// The focus page's save hook is there while a session runs.
function recordFocusOnSave() {
  let remove = null;
  const sync = () => {
    if (focusSession() && !remove) remove = addSaveHook(recordFocus);
    else if (!focusSession() && remove) {
      remove();
      remove = null;
    }
  };
  const stop = subscribeFocus(sync);
  sync();
  return () => {
    stop();
    remove?.();
  };
}

function mountPlanner(container, sections, { onSignOut }) {
  const { nav, mark } = sidebar(sections);
  const banner = h("div", { class: "banner-slot" });
  const exitFullScreen = h("button", { type: "button", class: "button small exit-full-screen", text: "Exit full screen", hidden: true });
  const view = h("div", { class: "view" });
  const main = h("main", { class: "main" }, banner, exitFullScreen, view);
  container.replaceChildren(h("div", { class: "planner" }, nav, main));

  let current = null;
  const show = () => {
    current?.dispose?.();
    const found = matchRoute(ROUTES, location.pathname);
    const context = { params: found?.params ?? {}, query: new URLSearchParams(location.search), hash: location.hash };
    current = found ? found.view(context, { onSignOut }) : notFound();
    view.replaceChildren(current.node);
    document.title = current.title === "Today" ? "Kestrune" : `${current.title} · Kestrune`;
    mark(location.pathname);
    main.scrollTop = 0;
  };

  const stops = [
    onNavigate(show),
    addSaveHook(saveTasks),
    recordFocusOnSave(),
    startReminders(),
    finishSessionsWhenDue(() => alertUser("Focus session complete", "Well done. Take a short break.")),
  ];
  if (isMainWindow()) stops.push(mountFullScreen(exitFullScreen), mountUpdateBanner(banner), followShellRequests());
  show();
  return () => {
    current?.dispose?.();
    stops.forEach((stop) => stop());
  };
}

// Shows sign-in, the planner or the minimum-version page, and keeps showing
// the right one as the signed-in user and the required version change.
// `sections` (or a promise of them) is first needed when the planner's frame
// is drawn.
export async function startPlanner(container, sections) {
  let unmount = () => {};
  let outdated = false;

  const show = async () => {
    unmount();
    unmount = () => {};
    if (!signedInUser()) {
      container.replaceChildren(
        signInView({
          onSignedIn: (place) => {
            history.replaceState(null, "", place);
            show();
          },
        }),
      );
      return;
    }
    const [stale, listed] = await Promise.all([isOutdated(), sections]);
    outdated = stale;
    if (outdated) container.replaceChildren(outdatedView());
    else unmount = mountPlanner(container, listed, { onSignOut: show });
  };

  await show();
  // The back end's minimum version may change while the planner runs.
  setInterval(async () => {
    if (signedInUser() && (await isOutdated()) !== outdated) show();
  }, HOUR);
}
