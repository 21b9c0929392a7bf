// The head of the mail, Teams and OneNote views: the source's name, its sync
// button, the view's own actions, and the search row.
import { useEffect, useState, type ReactNode } from "react";
import { RefreshCw, Search } from "lucide-react";
import { useSettled } from "./OutsideHtml";

// The search box and the choice of searching by meaning. The typed text
// reaches onSearch once it settles; a change of mode passes it at once.
export function SearchRow(props: {
  id: string;
  placeholder: string;
  semantic: boolean;
  onSearch: (text: string) => void;
  onSemantic: (on: boolean, text: string) => void;
}) {
  const { id, placeholder, semantic, onSearch, onSemantic } = props;
  const [text, setText] = useState("");
  const settled = useSettled(text);
  useEffect(() => {
    onSearch(settled);
  }, [settled, onSearch]);
  return (
    <>
      <label className="search-box">
        <Search size={14} />
        <input id={id} placeholder={placeholder} value={text} onChange={(e) => setText(e.target.value)} />
      </label>
      <label className="small">
        <input type="checkbox" checked={semantic} onChange={(e) => onSemantic(e.target.checked, text)} /> Por significado
      </label>
    </>
  );
}

export function SourceHeader(props: {
  icon: ReactNode;
  title: string;
  syncId: string;
  syncing: boolean;
  onSync: () => void;
  // The view's own buttons, after the sync button.
  children?: ReactNode;
  search: Parameters<typeof SearchRow>[0];
}) {
  const { icon, title, syncId, syncing, onSync, children, search } = props;
  return (
    <header className="view-head">
      <h2>
        {icon} {title}
      </h2>
      <button id={syncId} disabled={syncing} onClick={onSync}>
        <RefreshCw size={14} /> {syncing ? "Sincronizando..." : "Sincronizar"}
      </button>
      {children}
      <div className="spacer" />
      <SearchRow {...search} />
    </header>
  );
}
