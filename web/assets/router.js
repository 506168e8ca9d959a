// In-app navigation with the history API. Links marked data-route stay in the
// planner; the server answers every in-app address with the same page.

const listeners = new Set();

function changed() {
  listeners.forEach((fn) => fn());
}

export function navigate(path, { replace = false } = {}) {
  const url = new URL(path, location.href);
  if (url.href !== location.href || replace) history[replace ? "replaceState" : "pushState"](null, "", url);
  changed();
}

export function onNavigate(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Valid app path: starts with one "/" and holds no backslash.
export function isAppPath(path) {
  return typeof path === "string" && path.startsWith("/") && !path.startsWith("//") && !path.includes("\\");
}

function decoded(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

// Finds the route for `pathname` among [pattern, view] pairs such as "/task/:id".
export function matchRoute(routes, pathname) {
  for (const [pattern, view] of routes) {
    const names = [];
    const source = pattern.replace(/:(\w+)/g, (_, name) => {
      names.push(name);
      return "([^/]+)";
    });
    const match = new RegExp(`^${source}/?$`).exec(pathname);
    if (match) return { view, params: Object.fromEntries(names.map((name, i) => [name, decoded(match[i + 1])])) };
  }
  return null;
}

addEventListener("popstate", changed);
document.addEventListener("click", (event) => {
  if (event.button !== 0 || event.defaultPrevented || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = event.target instanceof Element ? event.target.closest("a[data-route]") : null;
  if (!link) return;
  event.preventDefault();
  navigate(link.getAttribute("href"));
});
