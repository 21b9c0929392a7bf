import { errorText } from "../lib/errors";
import { toast } from "../stores/ui";

// Runs a command behind a loading toast that becomes the outcome.
export async function step<T>(pending: string, done: string, failed: string, run: () => Promise<T>): Promise<T | undefined> {
  const id = toast.loading(pending);
  try {
    const value = await run();
    toast.success(done, { id });
    return value;
  } catch (error) {
    toast.error(failed, { id, description: errorText(error) });
    return undefined;
  }
}
