// Browser storage that never throws: unreadable storage reads as absent,
// unwritable storage keeps the page running.

export function readText(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function readJSON(key, fallback) {
  const text = readText(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) ?? fallback;
  } catch {
    return fallback;
  }
}

export function writeText(key, text) {
  try {
    localStorage.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}

export function writeJSON(key, value) {
  return writeText(key, JSON.stringify(value));
}

export function remove(key) {
  try {
    localStorage.removeItem(key);
  } catch {
    // Nothing stored that could be removed.
  }
}

// Calls `fn` when another window of this origin changes `key`.
export function watchKey(key, fn) {
  const listener = (event) => {
    if (event.key === key || event.key === null) fn();
  };
  addEventListener("storage", listener);
  return () => removeEventListener("storage", listener);
}
