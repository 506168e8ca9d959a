// Lesson images and audio. The back end signs an address for each file; in
// the desktop app the page asks the shell for it instead, which keeps a copy.
import { BACKEND_ORIGIN } from "./backend.js";
import { bridge, invoke, onDesktopLinux } from "./bridge.js";

const SIGNED_PREFIX = `${BACKEND_ORIGIN}/storage/v1/object/sign/`;
const FOLDERS = ["lesson-audio", "lesson-images"];
const WHOLE_FILE_LIMIT = 5_242_880;
const MAX_COPIES = 30;
const MAX_COPY_BYTES = 41_943_040;
const KEPT_RECENT = 4;

function segmentOk(segment) {
  return segment !== "" && segment !== "." && segment !== ".." && !/[\s\\#?]/.test(segment);
}

// The shell's address for a signed back-end address, or null when the page
// keeps the signed one.
export function lessonMediaAddress(signed) {
  const convert = bridge()?.convertFileSrc;
  if (typeof convert !== "function" || typeof signed !== "string" || !signed.startsWith(SIGNED_PREFIX)) return null;
  const rest = signed.slice(SIGNED_PREFIX.length);
  const query = rest.indexOf("?");
  if (query < 0 || !/^\?token=[A-Za-z0-9._-]+$/.test(rest.slice(query))) return null;
  const [folder, ...segments] = rest.slice(0, query).split("/");
  if (!FOLDERS.includes(folder) || segments.length === 0 || !segments.every(segmentOk)) return null;
  return convert(rest, "lessonmedia");
}

export function lessonImageSource(signed) {
  return lessonMediaAddress(signed) ?? signed;
}

// In-page copies of lesson audio, least recently used first.
const copies = new Map();
// Addresses whose whole file is too large to copy: played from the back end.
const tooLarge = new Set();

function copyBytes() {
  let total = 0;
  for (const copy of copies.values()) total += copy.size;
  return total;
}

function keep(address, blob) {
  copies.set(address, { url: URL.createObjectURL(blob), size: blob.size });
  while (copies.size > MAX_COPIES || copyBytes() > MAX_COPY_BYTES) {
    const candidates = [...copies.keys()].slice(0, -KEPT_RECENT);
    if (candidates.length === 0) break;
    URL.revokeObjectURL(copies.get(candidates[0]).url);
    copies.delete(candidates[0]);
  }
}

// What to play for a signed lesson audio address.
export async function lessonAudioSource(signed) {
  const address = lessonMediaAddress(signed);
  if (!address) return signed;
  // Media elements on desktop Linux cannot play the shell's scheme directly.
  if (!onDesktopLinux()) return address;
  if (tooLarge.has(address)) return signed;
  const copy = copies.get(address);
  if (copy) {
    copies.delete(address);
    copies.set(address, copy);
    return copy.url;
  }
  try {
    const response = await fetch(`${address}?whole`);
    if (response.status === 413 || Number(response.headers.get("content-length")) > WHOLE_FILE_LIMIT) {
      tooLarge.add(address);
      return signed;
    }
    if (!response.ok) return signed;
    const blob = await response.blob();
    if (blob.size > WHOLE_FILE_LIMIT) {
      tooLarge.add(address);
      return signed;
    }
    keep(address, blob);
    return copies.get(address).url;
  } catch {
    return signed;
  }
}

export function audioCopies() {
  return { count: copies.size, bytes: copyBytes() };
}

// Space the shell's store of lesson files takes; 0 when it cannot tell.
export async function storedLessonBytes() {
  try {
    const bytes = await invoke("lesson_media_bytes");
    return typeof bytes === "number" && Number.isFinite(bytes) ? bytes : 0;
  } catch {
    return 0;
  }
}

export async function dropLessonMedia() {
  for (const copy of copies.values()) URL.revokeObjectURL(copy.url);
  copies.clear();
  await invoke("drop_lesson_media").catch(() => {});
}
