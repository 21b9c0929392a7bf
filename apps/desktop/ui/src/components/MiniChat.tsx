import { useCallback, useEffect, useRef } from "react";
import { useShallow } from "zustand/react/shallow";
import { ChevronDown, MessageSquare } from "lucide-react";
import { create } from "zustand";
import { useChat } from "../chat/store";
import { Composer, Message } from "./ChatView";
import { readText, STORAGE_KEYS, writeText } from "../lib/storage";
import { useLayer } from "../lib/layers";

export const MINI_CHAT_KEY = STORAGE_KEYS.miniChat;
// One empty list: a selector that made a new one each time would never settle.
const NO_MESSAGES: never[] = [];

function readExpanded(): boolean {
  try {
    return JSON.parse(readText(MINI_CHAT_KEY) ?? "{}")?.isExpanded === true;
  } catch {
    return false;
  }
}

interface MiniChatState {
  isExpanded: boolean;
  toggle(): void;
  setExpanded(open: boolean): void;
}

export const useMiniChat = create<MiniChatState>((set, get) => ({
  isExpanded: readExpanded(),
  toggle: () => get().setExpanded(!get().isExpanded),
  setExpanded(isExpanded) {
    set({ isExpanded });
    writeText(MINI_CHAT_KEY, JSON.stringify({ isExpanded }));
  },
}));

// Outside the chat view: the current thread, small, at the bottom right.
export function MiniChat() {
  const { isExpanded, toggle } = useMiniChat(useShallow((s) => ({ isExpanded: s.isExpanded, toggle: s.toggle })));
  const currentThread = useChat((s) => s.currentThread);
  const title = useChat((s) => s.threads.find((t) => t.id === s.currentThread)?.title);
  const messages = useChat((s) => (s.currentThread === null ? NO_MESSAGES : (s.byThread[s.currentThread]?.messages ?? NO_MESSAGES)));
  // Escape folds it like the other layers. It is no modal (the view behind
  // stays usable), so it does not hold the focus: opening puts the focus in
  // its composer and folding gives it to the pill, when the focus was inside.
  useLayer(isExpanded, "dialog", () => useMiniChat.getState().setExpanded(false));
  const pill = useRef<HTMLButtonElement | null>(null);
  const hadFocus = useRef(false);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (!isExpanded && hadFocus.current) pill.current?.focus();
    hadFocus.current = false;
  }, [isExpanded]);
  const holdBox = useCallback((el: HTMLDivElement | null) => {
    if (!el) return;
    if (!first.current) el.querySelector<HTMLElement>("textarea")?.focus();
    return () => {
      hadFocus.current = el.contains(document.activeElement);
    };
  }, []);
  if (!isExpanded) {
    return (
      <button className="mini-chat collapsed" id="mini-chat" ref={pill} onClick={toggle}>
        <MessageSquare size={16} /> {title ?? "Chat"} <span className="muted small">Ctrl + .</span>
      </button>
    );
  }
  return (
    <div className="mini-chat expanded" id="mini-chat" role="region" aria-label="Mini chat" ref={holdBox}>
      <header className="row">
        <strong className="grow">{title ?? "Chat"}</strong>
        <button className="icon" title="Cerrar" onClick={toggle}><ChevronDown size={16} /></button>
      </header>
      <div className="messages">
        {messages.map((m) => <Message key={m.id} message={m} threadId={currentThread} />)}
      </div>
      <Composer threadId={currentThread} />
    </div>
  );
}
