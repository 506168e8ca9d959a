// App versions as the shell reports them, and the minimum version check.
import { bridge, invoke } from "./bridge.js";
import { minimumVersion } from "./backend.js";

// A version as the page reads it from the shell: the text trimmed, one
// leading "v" dropped, then three dot-separated decimal numbers. Anything
// else, a pre-release or build metadata included, is no version: the page
// offers only plain releases. The numbers are kept exact, however long.
export function parseVersion(text) {
  if (typeof text !== "string") return null;
  let value = text.trim();
  if (value.startsWith("v")) value = value.slice(1);
  const match = /^(\d+)\.(\d+)\.(\d+)$/.exec(value);
  return match ? { text: value, parts: match.slice(1).map(BigInt) } : null;
}

// Number by number.
export function compareVersions(a, b) {
  for (let i = 0; i < 3; i += 1) if (a.parts[i] !== b.parts[i]) return a.parts[i] < b.parts[i] ? -1 : 1;
  return 0;
}

let running = null;

// The running version, asked once per page load; null outside the shell or
// when the shell does not tell within 10 seconds.
export function runningVersion() {
  running ??= bridge()
    ? Promise.race([invoke("plugin:app|version").then(parseVersion, () => null), new Promise((resolve) => setTimeout(resolve, 10_000, null))])
    : Promise.resolve(null);
  return running;
}

export async function requiredVersion() {
  return parseVersion(await minimumVersion().catch(() => null));
}

// True when this app is older than the back end accepts.
export async function isOutdated() {
  const [current, minimum] = await Promise.all([runningVersion(), requiredVersion()]);
  return current !== null && minimum !== null && compareVersions(current, minimum) < 0;
}
