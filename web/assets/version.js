// App versions as the shell reports them, and the minimum version check.
import { bridge, invoke } from "./bridge.js";
import { minimumVersion } from "./backend.js";

// Version texts as the shell reads them: "1.2.3", optionally with a
// pre-release ("-beta.1") and build metadata ("+build.5"), with spaces around
// or one leading "v"; anything else is no version.
const IDENTIFIERS = String.raw`[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*`;
const NUMBER = String.raw`(0|[1-9]\d*)`;
const VERSION = new RegExp(`^${NUMBER}\\.${NUMBER}\\.${NUMBER}(?:-(${IDENTIFIERS}))?(?:\\+(${IDENTIFIERS}))?$`);
const LARGEST = 18446744073709551615n; // the shell keeps each number in 64 bits

export function parseVersion(text) {
  if (typeof text !== "string") return null;
  let value = text.trim();
  if (value.startsWith("v")) value = value.slice(1);
  const match = VERSION.exec(value);
  if (!match) return null;
  const parts = match.slice(1, 4).map(BigInt);
  if (parts.some((n) => n > LARGEST)) return null;
  return { text: value, parts, pre: match[4] ?? "", build: match[5] ?? "" };
}

const sign = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// Dot-separated identifiers: numeric ones compare as numbers and sort before
// the others, the others compare as text; a list that is a prefix of a
// longer one sorts first.
function compareIdentifiers(x, y) {
  const xs = x.split("."), ys = y.split(".");
  for (let i = 0; i < xs.length && i < ys.length; i += 1) {
    const nx = /^\d+$/.test(xs[i]), ny = /^\d+$/.test(ys[i]);
    const c = nx && ny ? sign(xs[i].length, ys[i].length) || sign(xs[i], ys[i]) : nx !== ny ? (nx ? -1 : 1) : sign(xs[i], ys[i]);
    if (c) return c;
  }
  return sign(xs.length, ys.length);
}

// The shell's order of releases: numbers first, then a pre-release ranks
// below its release, then, to break a tie, a version with build metadata
// ranks above the same one without.
export function compareVersions(a, b) {
  for (let i = 0; i < 3; i += 1) if (a.parts[i] !== b.parts[i]) return sign(a.parts[i], b.parts[i]);
  if (a.pre !== b.pre) return !a.pre ? 1 : !b.pre ? -1 : compareIdentifiers(a.pre, b.pre);
  if (a.build !== b.build) return !a.build ? -1 : !b.build ? 1 : compareIdentifiers(a.build, b.build);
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
