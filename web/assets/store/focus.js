// The focus timer. One session at a time, shared by every window of the app;
// finished and ended sessions go to the focus log.
import { dayKey } from "../dom.js";
import { readJSON, remove, watchKey, writeJSON } from "../storage.js";

const SESSION_KEY = "kestrune.focus";
const LOG_KEY = "kestrune.focusLog";
const listeners = new Set();

let session = load();

function load() {
  const stored = readJSON(SESSION_KEY, null);
  return stored && Number.isFinite(stored.startedAt) && Number.isFinite(stored.minutes) ? stored : null;
}

function changed() {
  listeners.forEach((fn) => fn());
}

watchKey(SESSION_KEY, () => {
  session = load();
  changed();
});

export function subscribeFocus(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function focusSession() {
  return session;
}

export function remainingMs(now = Date.now()) {
  return session ? Math.max(0, session.startedAt + session.minutes * 60_000 - now) : 0;
}

export function startFocus(minutes) {
  session = { startedAt: Date.now(), minutes };
  writeJSON(SESSION_KEY, session);
  changed();
}

export function endFocus({ completed }) {
  if (!session) return;
  const endedAt = completed ? session.startedAt + session.minutes * 60_000 : Date.now();
  writeJSON(LOG_KEY, [...focusLog(), { startedAt: session.startedAt, minutes: session.minutes, endedAt, completed }]);
  session = null;
  remove(SESSION_KEY);
  changed();
}

// The focus page's save hook: note how far the running session got.
export async function recordFocus() {
  if (session) writeJSON(SESSION_KEY, { ...session, recordedAt: Date.now() });
}

export function focusLog() {
  const log = readJSON(LOG_KEY, []);
  return Array.isArray(log) ? log : [];
}

export function focusedMinutesOn(day = dayKey()) {
  return focusLog()
    .filter((entry) => dayKey(new Date(entry.startedAt)) === day)
    .reduce((sum, entry) => sum + Math.round((entry.endedAt - entry.startedAt) / 60_000), 0);
}

// Ends the running session when its time is up and calls `onFinished`. Only
// the main window does this, so a session is logged once.
export function finishSessionsWhenDue(onFinished) {
  let timer = 0;
  const arm = () => {
    clearTimeout(timer);
    if (!session) return;
    timer = setTimeout(() => {
      if (session && remainingMs() === 0) {
        endFocus({ completed: true });
        onFinished();
      } else {
        arm();
      }
    }, remainingMs() + 250);
  };
  const stop = subscribeFocus(arm);
  arm();
  return () => {
    stop();
    clearTimeout(timer);
  };
}
