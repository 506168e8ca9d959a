// Links that leave the page: known links open in the desktop's handlers,
// links to other applications open after the user confirms, everything else
// stays with the web view.
import { invoke } from "../bridge.js";
import { leavingLink, leavingOpen } from "./intercept.js";
import { KNOWN_APP_SCHEMES, OTHER_APP_REFUSED } from "./tables.js";

const KNOWN_LINK = new RegExp(KNOWN_APP_SCHEMES.pattern.replaceAll("{schemes}", KNOWN_APP_SCHEMES.schemes.join("|")));
// Backslash, double quote, controls, white space, or an escape of one of them.
const UNSAFE_TEXT = /[\\"\x00-\x20\x7f-\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]|%(?:[01][0-9a-f]|2[02]|7f)/i;
const SCHEME = /^([a-z][a-z0-9+.-]+):[^]/i;

export function isKnownLink(address) {
  return KNOWN_LINK.test(address);
}

// Whether an address may be handed to another application.
export function mayOpenOtherApp(address) {
  // The shell counts the length in UTF-8 bytes.
  if (new TextEncoder().encode(address).length > 2048 || UNSAFE_TEXT.test(address)) return false;
  const match = SCHEME.exec(address);
  if (!match) return false;
  const scheme = match[1].toLowerCase();
  return !OTHER_APP_REFUSED.schemes.includes(scheme) && !OTHER_APP_REFUSED.prefixes.some((prefix) => scheme.startsWith(prefix));
}

// A refused link or a desktop without a handler: the shell's text says why.
function openWith(command, url) {
  invoke(command, { url }).catch(async (error) => {
    console.error("Could not open the link", error);
    const { toast } = await import("../toast.js");
    toast("The link did not open.", { detail: typeof error === "string" && error ? error : url });
  });
}

// The confirmation dialog loads on first use; once it fails to load the page
// stops asking.
let dialog = null;
let dialogLoad = null;
let asking = true;

function loadDialog() {
  dialogLoad ??= import("../dialog.js").then(
    (module) => (dialog = module),
    () => {
      asking = false;
      return null;
    },
  );
  return dialogLoad;
}

async function confirmOtherApp(url, leaveToWebView) {
  const confirmation = dialog ?? (await loadDialog());
  if (!confirmation) return leaveToWebView();
  const open = await confirmation.confirm({ title: "Open in another app?", body: url, confirm: "Open", cancel: "Cancel" });
  if (open) openWith("open_other_app", url);
}

// True when the page took the address over (its default action is to be
// cancelled); `leaveToWebView` runs the default later if the dialog cannot load.
function take(written, resolved, leaveToWebView) {
  if (isKnownLink(resolved)) {
    openWith("open_link", resolved);
    return true;
  }
  if (asking && mayOpenOtherApp(written) && mayOpenOtherApp(resolved)) {
    confirmOtherApp(resolved, leaveToWebView);
    return true;
  }
  return false;
}

// Links replayed to the web view pass the handler untouched.
const passing = new WeakSet();
function replay(link) {
  passing.add(link);
  try {
    link.click();
  } finally {
    passing.delete(link);
  }
}

let openInWebView = null;

function takeLink(link) {
  return take(link.getAttribute("href") ?? "", link.href, () => replay(link));
}

function takeOpen([url, target, features]) {
  const leaving = leavingOpen(url, target);
  const leave = () => openInWebView.call(window, url, target, features);
  return leaving !== null && take(leaving.written, leaving.resolved, leave);
}

export function handleLinks(webViewOpen) {
  openInWebView = webViewOpen;
  loadDialog();
  document.addEventListener(
    "click",
    (event) => {
      const link = leavingLink(event);
      if (link && !passing.has(link) && takeLink(link)) event.preventDefault();
    },
    true,
  );
  window.open = (url, target, features) => (takeOpen([url, target, features]) ? null : webViewOpen.call(window, url, target, features));
}

// A link or window.open held back while this module loaded.
export function handOver(item) {
  if (item.link) {
    if (!takeLink(item.link)) replay(item.link);
  } else if (!takeOpen(item.open)) {
    openInWebView.call(window, ...item.open);
  }
}
