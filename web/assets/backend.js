// What this build knows of the hosted back end: its origin, the minimum app
// version it announces, and a local stand-in for its sign-in service, which
// keeps the signed-in person in browser storage.
import { readJSON, remove, watchKey, writeJSON } from "./storage.js";

export const BACKEND_ORIGIN = "https://lesson-media-stores.kestrune.app";
const MINIMUM_DESKTOP_VERSION = "0.6.0";
const SESSION_KEY = "kestrune.user";

export async function minimumVersion() {
  return MINIMUM_DESKTOP_VERSION;
}

export function signedInUser() {
  const user = readJSON(SESSION_KEY, null);
  return user && typeof user.name === "string" && user.name.trim() ? user : null;
}

// Signs in and answers with the address the service sends the user back to.
export async function signIn(name, { redirectTo }) {
  writeJSON(SESSION_KEY, { name: name.trim(), since: Date.now() });
  return redirectTo;
}

// Calls `fn` when another window signs in or out.
export function watchSignIn(fn) {
  return watchKey(SESSION_KEY, fn);
}

export function updateUser(fields) {
  writeJSON(SESSION_KEY, { ...signedInUser(), ...fields });
}

export function signOut() {
  remove(SESSION_KEY);
}
