// The page's side of quitting and of the end of the desktop session: save
// first, then answer the shell.
import { bridge, invoke } from "../bridge.js";
import { runSaveHooks } from "./hooks.js";

let quitting = false;
// Save runs for session ends, one after another.
let endings = Promise.resolve();

async function onQuit() {
  if (!bridge() || quitting) return;
  quitting = true;
  await runSaveHooks();
  try {
    await invoke("quit_app");
  } catch {
    // The shell did not quit: a later request saves and asks again.
    quitting = false;
  }
}

function onSessionEnd(event) {
  if (!bridge()) return;
  const session = event.detail?.session ?? 0;
  endings = endings
    .then(runSaveHooks)
    .then(() => invoke("session_saved", { session }))
    .catch(() => {});
}

export function listenForQuitAndSessionEnd() {
  addEventListener("app:desktop-quit", onQuit);
  addEventListener("app:desktop-session-end", onSessionEnd);
}
