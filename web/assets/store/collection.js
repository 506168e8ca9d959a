// A list of records kept in browser storage and shared with the other windows
// of the app. Changes are written at once, or after `delay` ms so that quick
// edits make one write; `push` writes what is still unsaved.
import { readJSON, watchKey, writeJSON } from "../storage.js";

// Records from two windows: the later change of each record wins.
function merge(mine, theirs) {
  const byId = new Map(theirs.map((item) => [item.id, item]));
  for (const item of mine) {
    const other = byId.get(item.id);
    if (!other || item.updatedAt > other.updatedAt) byId.set(item.id, item);
  }
  return [...byId.values()];
}

export function collection(key, { delay = 0 } = {}) {
  const valid = (list) => (Array.isArray(list) ? list.filter((item) => item && typeof item.id === "string") : []);
  let items = valid(readJSON(key, []));
  let unsaved = false;
  let timer = 0;
  const listeners = new Set();
  const changed = () => listeners.forEach((fn) => fn());

  const push = () => {
    clearTimeout(timer);
    if (!unsaved) return;
    unsaved = false;
    writeJSON(key, items);
  };

  watchKey(key, () => {
    const theirs = valid(readJSON(key, []));
    items = unsaved ? merge(items, theirs) : theirs;
    changed();
  });
  addEventListener("pagehide", push);

  return {
    all: () => items,
    get: (id) => items.find((item) => item.id === id) ?? null,
    put(item) {
      const record = { ...item, updatedAt: Date.now() };
      const at = items.findIndex((other) => other.id === record.id);
      items = at < 0 ? [...items, record] : items.with(at, record);
      unsaved = true;
      if (delay) {
        clearTimeout(timer);
        timer = setTimeout(push, delay);
      } else {
        push();
      }
      changed();
      return record;
    },
    remove(id) {
      items = items.filter((item) => item.id !== id);
      unsaved = true;
      push();
      changed();
    },
    push,
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}
