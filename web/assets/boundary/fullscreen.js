// Full screen for the main window: F11 toggles it; Escape or the "Exit full
// screen" button leave it. The window itself knows its state; the page asks.
import { invoke } from "../bridge.js";

// Shows `exitButton` while the window is in full screen; gives an unmount.
export function mountFullScreen(exitButton) {
  let full = false;
  let settle = 0;
  const show = (on) => {
    full = on;
    exitButton.hidden = !on;
    return on;
  };
  const ask = () => invoke("plugin:window|is_fullscreen", { label: "main" }).then((on) => show(on === true), () => full);
  const set = (value) => invoke("plugin:window|set_fullscreen", { label: "main", value }).then(() => show(value), () => {});

  const onResize = () => {
    clearTimeout(settle);
    settle = setTimeout(ask, 150);
  };
  const onKey = (event) => {
    if (event.key === "F11") {
      event.preventDefault();
      ask().then((on) => set(!on));
    } else if (event.key === "Escape" && full && !document.querySelector("dialog[open]")) {
      event.preventDefault();
      set(false);
    }
  };
  const onExit = () => set(false);

  exitButton.addEventListener("click", onExit);
  addEventListener("resize", onResize);
  addEventListener("keydown", onKey);
  show(false);
  ask();
  return () => {
    clearTimeout(settle);
    exitButton.removeEventListener("click", onExit);
    removeEventListener("resize", onResize);
    removeEventListener("keydown", onKey);
  };
}
