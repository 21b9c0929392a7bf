// First-run setup: the user's e-mail is saved, then the setup is marked
// complete. Model downloads come with their own back end.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";

export type SetupStep = "welcome" | "tutorial";

interface SetupState {
  open: boolean;
  currentStep: SetupStep;
  busy: boolean;
  finished: boolean;
  error: string | null;
  start(): void;
  saveEmail(email: string): Promise<void>;
  finish(): Promise<boolean>;
}

export const useSetup = create<SetupState>((set) => ({
  open: false,
  currentStep: "welcome",
  busy: false,
  finished: false,
  error: null,
  start: () => set({ open: true, currentStep: "welcome", busy: false, finished: false, error: null }),
  async saveEmail(email) {
    set({ busy: true });
    try {
      await invoke("save_user_email", { email });
    } catch (error) {
      logger.warn("setup", "Could not save the e-mail", errorText(error));
    }
    set({ busy: false, currentStep: "tutorial" });
  },
  async finish() {
    set({ busy: true, error: null });
    try {
      await invoke("mark_setup_complete");
      set({ busy: false, finished: true, open: false });
      return true;
    } catch (error) {
      logger.error("setup", "Could not mark the setup complete", errorText(error));
      set({ busy: false, error: errorText(error) });
      return false;
    }
  },
}));

// Runs after sign-in: answers whether the setup still has to be shown.
export async function needsSetup(): Promise<boolean> {
  try {
    return !(await invoke("check_setup_complete"));
  } catch (error) {
    logger.warn("setup", "check_setup_complete failed", errorText(error));
    return false;
  }
}
