// Entry module of the planner.
import { renderShell } from "./shell.js";

const root = document.documentElement;

// Self-check of the content policy: an inline script made at run time carries
// neither a listed hash nor a nonce, so the policy must refuse it.
document.addEventListener("securitypolicyviolation", () => {
  root.dataset.cspBlocked = "yes";
});
const probe = document.createElement("script");
probe.textContent = 'document.documentElement.dataset.unhashed = "ran";';
document.head.append(probe);

async function loadSections() {
  try {
    const response = await fetch("/assets/sections.json");
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return await response.json();
  } catch (error) {
    console.warn("Could not load the planner sections", error);
    return [{ id: "today", title: "Today", path: "/" }];
  }
}

const sections = await loadSections();
renderShell(document.getElementById("app"), sections, location.pathname);
document.documentElement.dataset.ready = "yes";
