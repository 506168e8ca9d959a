// Sign-in as the planner sees it: the return address the sign-in service
// sends the user back to, and the in-app place to come back to afterwards.
import { isDesktopApp } from "./bridge.js";
import { signIn } from "./backend.js";

const DEEP_LINK = "app.kestrune://auth";
const PLACE_KEY = "kestrune.signInFrom";
const INVITATION = /^\/invite\/[0-9A-Fa-f]{64}$/;

// The path the service returns to: an invitation or consent page returns to
// itself, everything else to the start page.
function returnPath(place) {
  return INVITATION.test(place.pathname) || place.pathname === "/oauth/consent" ? place.pathname + place.search : "/";
}

export function returnAddress(place = location) {
  const path = returnPath(place);
  return isDesktopApp() ? DEEP_LINK + path : new URL(path, location.origin).href;
}

// The in-app address that a return address lands on.
function landingPath(address) {
  if (address.startsWith(DEEP_LINK)) return address.slice(DEEP_LINK.length) || "/";
  const url = new URL(address);
  return url.pathname + url.search;
}

export function rememberPlace() {
  const place = location.pathname + location.search + location.hash;
  try {
    if (place !== "/") sessionStorage.setItem(PLACE_KEY, place);
  } catch {
    // Without session storage the planner opens on its start page.
  }
}

// Signs in and gives the in-app address to show next.
export async function signInAs(name) {
  const landing = landingPath(await signIn(name, { redirectTo: returnAddress() }));
  try {
    const place = sessionStorage.getItem(PLACE_KEY);
    sessionStorage.removeItem(PLACE_KEY);
    return place ?? landing;
  } catch {
    return landing;
  }
}
