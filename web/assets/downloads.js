// Saving files the planner makes (exports). The desktop app writes them into
// the download folder; a browser downloads them.
import { bridge, invoke } from "./bridge.js";
import { h } from "./dom.js";
import { toast } from "./toast.js";

export const SAVED_MESSAGE = "Saved to your Downloads folder.";

// Resolves when the file is saved; rejects with the text to show the user:
// the shell's own, or ours when the shell gives none.
// The shell may save under another name than the one asked for (it never
// replaces a file), so the toast names the folder, not the file.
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
  toast(SAVED_MESSAGE);
}
