// The header's help menu: the guide, the release notes, the manual update
// check, the log download and the version.
import { useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { BookOpen, Download, HelpCircle, Info, RefreshCw, Sparkles, X } from "lucide-react";
import { checkManually, updateMenuLabel, useUpdater } from "../lib/updater";
import { openInBrowser } from "../lib/opener";
import { useConfig } from "../stores/config";
import { downloadLogs, GUIDE_URL, useHelp } from "../help/help";
import { loadAllNotes, type ReleaseNotes } from "../help/release_notes";
import { Markdown } from "./Markdown";
import { useLayer, usePopover } from "../lib/layers";
import { trapFocus } from "../lib/focus";

export function HelpMenu() {
  const [open, setOpen] = useState(false);
  const { phase, percent } = useUpdater(useShallow((s) => ({ phase: s.phase, percent: s.percent })));
  const developerMode = useConfig((s) => s.config.developer_mode);
  const { openNotes, setAbout } = useHelp(useShallow((s) => ({ openNotes: s.openNotes, setAbout: s.setAbout })));
  const ref = useRef<HTMLDivElement>(null);
  usePopover(ref, open, () => setOpen(false));
  const run = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  return (
    <div className="help-menu" ref={ref}>
      <button id="help-menu" className="icon" title="Ayuda" onClick={() => setOpen(!open)}>
        <HelpCircle size={18} />
      </button>
      {open && (
        <div className="menu" ref={trapFocus}>
          <button id="help-guide" onClick={run(() => void openInBrowser(GUIDE_URL))}>
            <BookOpen size={14} /> Guía rápida
          </button>
          <button id="help-notes" onClick={run(() => openNotes())}>
            <Sparkles size={14} /> Novedades
          </button>
          <button
            id="check-updates"
            disabled={phase !== "idle"}
            onClick={() => void checkManually(__APP_VERSION__)}
          >
            <RefreshCw size={14} /> {updateMenuLabel(phase, percent, Boolean(developerMode))}
          </button>
          <button id="help-logs" onClick={run(() => void downloadLogs())}>
            <Download size={14} /> Descargar registros
          </button>
          <button id="help-about" onClick={run(() => setAbout(true))}>
            <Info size={14} /> About
          </button>
        </div>
      )}
    </div>
  );
}

export function AboutDialog() {
  const { aboutOpen, setAbout } = useHelp(useShallow((s) => ({ aboutOpen: s.aboutOpen, setAbout: s.setAbout })));
  useLayer(aboutOpen, "dialog", () => setAbout(false));
  if (!aboutOpen) return null;
  return (
    <div className="modal-backdrop" onClick={() => setAbout(false)}>
      <div className="modal about" role="dialog" aria-modal="true" id="about" ref={trapFocus} onClick={(e) => e.stopPropagation()}>
        <img className="app-logo" src="/velmor.svg" alt="" width={64} height={64} />
        <h2>Velmor</h2>
        <p className="muted">Versión {__APP_VERSION__}</p>
        <div className="modal-actions">
          <button className="primary" onClick={() => setAbout(false)}>
            Cerrar
          </button>
        </div>
      </div>
    </div>
  );
}

export function ReleaseNotesDialog() {
  const { notesOpen, notesVersion, closeNotes } = useHelp(
    useShallow((s) => ({ notesOpen: s.notesOpen, notesVersion: s.notesVersion, closeNotes: s.closeNotes })),
  );
  const [notes, setNotes] = useState<ReleaseNotes[] | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  useEffect(() => {
    if (!notesOpen) return;
    setChosen(notesVersion);
    if (notes === null) void loadAllNotes().then(setNotes);
  }, [notesOpen, notesVersion, notes]);
  useLayer(notesOpen, "dialog", closeNotes);
  if (!notesOpen) return null;
  const shown = notes?.find((n) => n.version === chosen) ?? notes?.[0];
  return (
    <div className="modal-backdrop" onClick={closeNotes}>
      <div className="modal release-notes" role="dialog" aria-modal="true" id="release-notes" ref={trapFocus} onClick={(e) => e.stopPropagation()}>
        <div className="modal-head">
          <h2>Novedades</h2>
          <button className="icon" aria-label="Cerrar" onClick={closeNotes}>
            <X size={16} />
          </button>
        </div>
        <div className="notes-body">
          <ul className="notes-versions">
            {(notes ?? []).map((n) => (
              <li key={n.version}>
                <button
                  className={n.version === shown?.version ? "active" : ""}
                  data-version={n.version}
                  onClick={() => setChosen(n.version)}
                >
                  v{n.version}
                  {n.date && <span className="muted">{n.date}</span>}
                </button>
              </li>
            ))}
          </ul>
          {shown && (
            <article className="notes-version" data-version={shown.version}>
              <h3>{shown.title}</h3>
              {shown.description && <p className="muted">{shown.description}</p>}
              {shown.sections.map((s) => (
                <section key={s.heading}>
                  <span className={`badge ${s.badge}`}>{s.heading}</span>
                  <Markdown text={s.body} />
                </section>
              ))}
            </article>
          )}
        </div>
      </div>
    </div>
  );
}
