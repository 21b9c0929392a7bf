// The answer styles and which one is active: one store for the composer's
// menu and the settings' list, so both always show the same choice.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import type { Style } from "../lib/ipc_types";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";

interface StylesState {
  styles: Style[];
  activeId: string | null; // null: "Predeterminado"
  loaded: boolean;
  // Reads both from the back end; answers the error, if any.
  load(): Promise<unknown>;
  // Makes `id` active through the back end; on failure the stored choice is
  // read again and the error is thrown.
  choose(id: string | null): Promise<void>;
}

export const useStyles = create<StylesState>((set, get) => ({
  styles: [],
  activeId: null,
  loaded: false,
  async load() {
    try {
      const [list, current] = await Promise.all([invoke("get_ai_styles"), invoke("get_active_style")]);
      set({ styles: Array.isArray(list) ? list : [], activeId: current?.id ?? null, loaded: true });
      return null;
    } catch (error) {
      logger.debug("chat", "styles unavailable", errorText(error));
      return error;
    }
  },
  async choose(id) {
    const before = get().activeId;
    set({ activeId: id });
    try {
      await invoke("set_active_style", { styleId: id });
    } catch (error) {
      set({ activeId: before });
      await get().load();
      throw error;
    }
  },
}));
