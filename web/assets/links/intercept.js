// Which clicks and window.open calls leave the page, and the queue that holds
// them while the link handling loads.
import { bridge } from "../bridge.js";

const SAME_PLACE_TARGETS = ["_self", "_parent", "_top"];
const PAGE_SCHEMES = ["about:", "javascript:", "data:", "blob:"];

function resolve(address) {
  try {
    return new URL(address, location.href);
  } catch {
    return null;
  }
}

// The link of a left-button click that leaves the page's origin, if any.
export function leavingLink(event) {
  if (event.button !== 0 || event.defaultPrevented || !(event.target instanceof Element)) return null;
  const link = event.target.closest("a[href], area[href]");
  if (!link || link.hasAttribute("download")) return null;
  const url = resolve(link.href);
  return url && url.origin !== location.origin ? link : null;
}

// The written and the resolved address of a window.open call that leaves
// the page, or null when the call stays with the web view.
export function leavingOpen(url, target) {
  const name = String(target ?? "_blank").toLowerCase();
  if (SAME_PLACE_TARGETS.includes(name)) return null;
  const written = url === undefined ? "" : String(url);
  const resolved = resolve(written);
  if (!resolved || PAGE_SCHEMES.includes(resolved.protocol) || resolved.origin === location.origin) return null;
  return { written, resolved: resolved.href };
}

// Holds leaving links until the link handling has loaded, then hands them
// over in order. Without the shell there is nothing to hand them to.
export function holdLinksUntilHandled() {
  if (!bridge()) return;
  const queue = [];
  const open = window.open;
  const onClick = (event) => {
    const link = leavingLink(event);
    if (!link) return;
    event.preventDefault();
    queue.push({ link });
  };
  document.addEventListener("click", onClick, true);
  window.open = (url, target, features) => {
    if (!leavingOpen(url, target)) return open.call(window, url, target, features);
    queue.push({ open: [url, target, features] });
    return null;
  };
  const release = () => {
    document.removeEventListener("click", onClick, true);
    window.open = open;
  };
  import("./links.js").then(
    (links) => {
      release();
      links.handleLinks(open);
      for (const item of queue.splice(0)) links.handOver(item);
    },
    () => {
      release();
      queue.length = 0;
    },
  );
}
