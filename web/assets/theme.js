// Theme and text size. The boot script applies the stored choice before the
// page draws; this module changes it and follows changes made in other windows.
import { readJSON, watchKey, writeJSON } from "./storage.js";

const KEY = "theme";

export function appearance() {
  let stored = readJSON(KEY, {});
  if (typeof stored === "string") stored = { mode: stored };
  return {
    mode: stored?.mode === "dark" ? "dark" : "light",
    textSize: ["small", "large"].includes(stored?.textSize) ? stored.textSize : "default",
  };
}

function apply({ mode, textSize }) {
  const root = document.documentElement;
  root.dataset.theme = mode;
  if (textSize === "default") delete root.dataset.textSize;
  else root.dataset.textSize = textSize;
}

export function applyAppearance(change) {
  const next = { ...appearance(), ...change };
  writeJSON(KEY, next);
  apply(next);
}

export function followAppearance() {
  watchKey(KEY, () => apply(appearance()));
}
