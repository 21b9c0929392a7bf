// The header's help menu: the manual update check.
import { useState } from "react";
import { HelpCircle, RefreshCw } from "lucide-react";
import { checkManually, updateMenuLabel, useUpdater } from "../lib/updater";
import { useConfig } from "../stores/config";

export function HelpMenu() {
  const [open, setOpen] = useState(false);
  const { phase, percent } = useUpdater();
  const developerMode = useConfig((s) => s.config.developer_mode);
  return (
    <div className="help-menu">
      <button id="help-menu" className="icon" title="Ayuda" onClick={() => setOpen(!open)}>
        <HelpCircle size={18} />
      </button>
      {open && (
        <div className="menu" onMouseLeave={() => setOpen(false)}>
          <button
            id="check-updates"
            disabled={phase !== "idle"}
            onClick={() => void checkManually(__APP_VERSION__)}
          >
            <RefreshCw size={14} /> {updateMenuLabel(phase, percent, Boolean(developerMode))}
          </button>
        </div>
      )}
    </div>
  );
}
