// The planner's frame: navigation on the left, the current section beside it.

function element(tag, props = {}, children = []) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "text") el.textContent = value;
    else el.setAttribute(key, value);
  }
  el.append(...children);
  return el;
}

function currentSection(sections, path) {
  const clean = path.replace(/\/+$/, "") || "/";
  return sections.find((s) => (s.path.replace(/\/+$/, "") || "/") === clean) ?? sections[0];
}

export function renderShell(mount, sections, path) {
  const current = currentSection(sections, path);
  const nav = element("nav", { class: "shell-nav", "aria-label": "Planner" }, [
    element("div", { class: "shell-brand" }, [
      element("img", { src: "/assets/icon.svg", alt: "" }),
      element("span", { text: "Kestrune" }),
    ]),
    element(
      "ul",
      {},
      sections.map((s) =>
        element("li", {}, [
          element("a", { href: s.path, ...(s === current ? { "aria-current": "page" } : {}), text: s.title }),
        ]),
      ),
    ),
  ]);
  const main = element("main", { class: "shell-main" }, [
    element("h1", { text: current.title }),
    element("section", { class: "card" }, [
      element("strong", { text: "Nothing planned yet" }),
      element("p", { text: "Your day, your household's plans and your lessons will appear here." }),
    ]),
  ]);
  mount.replaceChildren(element("div", { class: "shell" }, [nav, main]));
  document.title = current.id === "today" ? "Kestrune" : `${current.title} · Kestrune`;
}
