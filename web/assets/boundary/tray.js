// Whether the program keeps running in the tray when its window closes. The
// page keeps the setting and tells the shell at start and on every change.
import { tell } from "../bridge.js";
import { readText, remove, writeText } from "../storage.js";

const KEY = "keepInTray";
let keep = true;

export function keepsInTray() {
  return keep;
}

export function sendTrayMode() {
  keep = readText(KEY) !== "0";
  tell("set_tray_mode", { enabled: keep });
}

export function setKeepInTray(on) {
  keep = on;
  if (on) remove(KEY);
  else writeText(KEY, "0");
  tell("set_tray_mode", { enabled: on });
}
