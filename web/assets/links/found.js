// Links written in free text (task titles and notes), shown as links the
// user can click. Where they open is the link handling's choice.
import { h } from "../dom.js";
import { isKnownLink, mayOpenOtherApp } from "./links.js";

// A scheme and what follows it up to a blank, a quote or an angle bracket;
// punctuation that usually ends a sentence is not part of the link.
const WRITTEN_LINK = /\b(?:https?:\/\/|mailto:|tel:|[a-z][a-z0-9+.-]{1,31}:\/\/)[^\s"'<>]+/gi;
const TRAILING = /[.,;:!?)\]]+$/;

export function linksIn(text) {
  const found = [];
  for (const match of String(text ?? "").matchAll(WRITTEN_LINK)) {
    const link = match[0].replace(TRAILING, "");
    // Only what the shell would open: a page address such as "javascript:"
    // or "data:" must never become a link the page follows itself.
    if ((isKnownLink(link) || mayOpenOtherApp(link)) && !found.includes(link)) found.push(link);
  }
  return found;
}

// A list of the links in `text`, or null when there are none. Each opens
// outside the page: the browser, the mail or phone app, or, after asking,
// another app.
export function linkList(text) {
  const links = linksIn(text);
  if (!links.length) return null;
  return h(
    "ul",
    { class: "found-links", "aria-label": "Links" },
    links.map((link) => h("li", {}, h("a", { href: link, target: "_blank", rel: "noopener", text: link }))),
  );
}
