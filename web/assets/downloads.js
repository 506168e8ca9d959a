// Saving files the planner makes (exports). The desktop app writes them into
// the download folder; a browser downloads them.
import { bridge, invoke } from "./bridge.js";
import { h } from "./dom.js";
import { toast } from "./toast.js";

// Resolves when the file is saved; rejects with the text to show the user.
export async function saveFile(name, bytes, type) {
  if (!bridge()) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    h("a", { href: url, download: name }).click();
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
    return;
  }
  try {
    await invoke("save_download", bytes, { headers: { "x-file-name": encodeURIComponent(name) } });
  } catch (error) {
    throw typeof error === "string" && error ? error : "Could not save the file.";
  }
  toast(`Saved “${name}”`, { detail: "It is in your Downloads folder." });
}
