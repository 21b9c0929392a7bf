import { ChevronDown, MessageSquare } from "lucide-react";
import { create } from "zustand";
import { useChat } from "../chat/store";
import { Composer, Message } from "./ChatView";

export const MINI_CHAT_KEY = "velmor_mini_chat_ui";
// One empty list: a selector that made a new one each time would never settle.
const NO_MESSAGES: never[] = [];

function readExpanded(): boolean {
  try {
    return JSON.parse(localStorage.getItem(MINI_CHAT_KEY) ?? "{}")?.isExpanded === true;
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
    try {
      localStorage.setItem(MINI_CHAT_KEY, JSON.stringify({ isExpanded }));
    } catch {
      // no storage
    }
  },
}));

// Outside the chat view: the current thread, small, at the bottom right.
export function MiniChat() {
  const { isExpanded, toggle } = useMiniChat();
  const currentThread = useChat((s) => s.currentThread);
  const title = useChat((s) => s.threads.find((t) => t.id === s.currentThread)?.title);
  const messages = useChat((s) => (s.currentThread === null ? NO_MESSAGES : (s.byThread[s.currentThread]?.messages ?? NO_MESSAGES)));
  if (!isExpanded) {
    return (
      <button className="mini-chat collapsed" id="mini-chat" onClick={toggle}>
        <MessageSquare size={16} /> {title ?? "Chat"} <span className="muted small">Ctrl + .</span>
      </button>
    );
  }
  return (
    <div className="mini-chat expanded" id="mini-chat">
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
