// Desktop notifications through the shell, with the web engine's own
// notifications as the fallback when the shell cannot show them.
import { bridge, invoke } from "./bridge.js";
import { toast } from "./toast.js";

// Whether the planner itself is in front of the user.
export function inFront() {
  return document.visibilityState === "visible" && document.hasFocus();
}

// Shows a notification of the web engine; in the shell its permission counts
// as granted and is never asked for.
export function webNotification(title, body, { tag, onClick } = {}) {
  const allowed = bridge() || (window.Notification && Notification.permission === "granted");
  try {
    if (!allowed) throw new Error("no permission");
    const shown = new Notification(title, { body, tag });
    shown.addEventListener("click", () => {
      window.focus();
      onClick?.();
    });
  } catch {
    toast(title, { detail: body });
  }
}

// An alert without a reminder: nothing to answer.
export function alertUser(title, body) {
  if (inFront()) return toast(title, { detail: body });
  if (!bridge()) return webNotification(title, body);
  invoke("show_notification", { title, body, actions: [] }).catch(() => webNotification(title, body));
}
