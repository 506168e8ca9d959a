// Save hooks: parts of the planner that hold unsaved work register one while
// they are active. Quit and session end run them all before they answer.

const hooks = new Set();

export function addSaveHook(hook) {
  hooks.add(hook);
  return () => hooks.delete(hook);
}

// Starts every hook at once and settles when all have, whatever their outcome.
export function runSaveHooks() {
  return Promise.allSettled([...hooks].map((hook) => new Promise((resolve) => resolve(hook()))));
}
