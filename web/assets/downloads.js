// Saving files the planner makes (exports). The desktop app writes them into
// the download folder; a browser downloads them.
import { bridge, invoke } from "./bridge.js";
import { h } from "./dom.js";
import { toast } from "./toast.js";

// What the shell answers when the account has no download folder.
const NO_FOLDER = "unknown path";
export const NO_FOLDER_MESSAGE =
  "No Downloads folder is set for this account. Set one with the command " +
  "“xdg-user-dirs-update --set DOWNLOAD ~/Downloads”, then try again.";
export const SAVED_MESSAGE = "Saved to your Downloads folder.";

// Resolves when the file is saved; rejects with the text to show the user.
// The shell may save under another name than the one asked for (it never
// replaces a file), so the messages name the folder, not the file.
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
    console.error("Could not save the file:", error);
    if (error === NO_FOLDER) throw NO_FOLDER_MESSAGE;
    throw typeof error === "string" && error ? error : "Could not save the file.";
  }
  toast(SAVED_MESSAGE);
}
