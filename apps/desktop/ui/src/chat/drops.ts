// Files given to the composer by path (dropped on the window or chosen in
// the dialog): each is read by the back end, then attached within limits.
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { toast } from "../stores/ui";
import { fileKind, type AttachedFile } from "./attachments";

export type AddFiles = (files: AttachedFile[]) => string[];

// Answers the messages shown (read failures, then the composer's limits).
export async function attachPaths(paths: readonly string[], addFiles: AddFiles): Promise<string[]> {
  const messages: string[] = [];
  const chosen: AttachedFile[] = [];
  for (const path of paths) {
    try {
      const meta = await invoke("get_file_metadata_for_chat", { path });
      chosen.push({ path, name: meta.name, size: meta.size, type: fileKind(meta.name), preview: meta.thumbnail });
    } catch (error) {
      messages.push(`Error leyendo ${path}: ${errorText(error)}`);
    }
  }
  messages.push(...addFiles(chosen));
  for (const message of messages) toast.error(message);
  return messages;
}

// Whether a drag over the page carries files (the overlay shows only then).
export function dragHasFiles(types: readonly string[] | DOMStringList | null | undefined): boolean {
  if (!types) return false;
  return Array.from(types as ArrayLike<string>).includes("Files");
}
