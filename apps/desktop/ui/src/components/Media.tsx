// Generated images and videos and local images of answers, served by the
// shell's local-file route; file paths of answers as links.
import { useEffect, useState, type MouseEvent as ReactMouseEvent } from "react";
import { createPortal } from "react-dom";
import { ExternalLink, FileText, MoreHorizontal } from "lucide-react";
import { invoke, saveDialog } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { openInBrowser } from "../lib/opener";
import { toast } from "../stores/ui";
import { copyText } from "../chat/copy";
import {
  fileNameOf,
  isOneDrivePath,
  localFileUrl,
  localPathOf,
  oneDriveRemotePath,
  saveName,
  type MediaRef,
} from "../chat/media";

type Load =
  | { state: "resolving" }
  | { state: "loading"; path: string; url: string }
  | { state: "shown"; path: string; url: string }
  | { state: "error"; message: string }
  | { state: "unpreviewable"; path: string }
  | { state: "missing"; path: string };

async function openInSystem(path: string): Promise<void> {
  try {
    await invoke("open_file_in_system", { path });
  } catch (error) {
    toast.error("No se pudo abrir el archivo", { description: errorText(error) });
  }
}

// The copy goes only to the path the save dialog answered.
export async function saveMediaAs(kind: MediaRef["kind"], path: string): Promise<boolean> {
  try {
    const destination = await saveDialog({ defaultName: saveName(kind, path), title: "Guardar como" });
    if (!destination) return false;
    await invoke("copy_file_to_path", { source: path, destination });
    toast.success("Archivo guardado", { description: destination });
    return true;
  } catch (error) {
    logger.warn("media", "Could not save the file", errorText(error));
    toast.error("No se pudo guardar el archivo", { description: errorText(error) });
    return false;
  }
}

function MediaMenu({ kind, path }: { kind: MediaRef["kind"]; path: string }) {
  const [open, setOpen] = useState(false);
  return (
    <span className="media-menu">
      <button className="icon" aria-label="Opciones" title="Opciones" onClick={() => setOpen(!open)}>
        <MoreHorizontal size={14} />
      </button>
      {open && (
        <span className="menu" role="menu" onMouseLeave={() => setOpen(false)}>
          <button
            role="menuitem"
            onClick={() => {
              setOpen(false);
              void openInSystem(path);
            }}
          >
            Abrir en aplicación
          </button>
          <button
            role="menuitem"
            onClick={() => {
              setOpen(false);
              void saveMediaAs(kind, path);
            }}
          >
            Guardar como...
          </button>
        </span>
      )}
    </span>
  );
}

export function MediaView({ media }: { media: MediaRef }) {
  const [load, setLoad] = useState<Load>({ state: "resolving" });
  const noun = media.kind === "video" ? "video" : "imagen";
  useEffect(() => {
    if (media.remote) return;
    let active = true;
    const src = localPathOf(media.src.trim());
    if (!src) {
      setLoad({ state: "error", message: "Fuente no disponible" });
      return;
    }
    void invoke("expand_path", { path: src })
      .then((path) => active && setLoad({ state: "loading", path, url: localFileUrl(path) }))
      .catch((error) => active && setLoad({ state: "error", message: errorText(error) || "Fuente no disponible" }));
    return () => {
      active = false;
    };
  }, [media.src, media.remote]);

  if (media.remote) {
    // Never loaded from the web: shown as a link.
    return (
      <a className="media-link" href={media.src}>
        {media.alt || media.src}
      </a>
    );
  }
  const failed = async (path: string) => {
    let exists = false;
    try {
      exists = await invoke("path_exists", { path });
    } catch {
      // treated as missing
    }
    setLoad(exists ? { state: "unpreviewable", path } : { state: "missing", path });
  };
  const shown = load.state === "loading" || load.state === "shown";
  return (
    <span className={`media ${media.kind}`} data-media={media.kind} data-state={load.state}>
      {load.state === "resolving" || load.state === "loading" ? (
        <span className="media-status muted">{media.kind === "video" ? "Cargando video..." : "Cargando imagen..."}</span>
      ) : null}
      {load.state === "error" && (
        <span className="media-status error" role="alert">
          Error al cargar {noun}: {load.message}
        </span>
      )}
      {load.state === "unpreviewable" && (
        <span className="media-status notice">
          No se puede previsualizar este archivo: {fileNameOf(load.path)}
          <button onClick={() => void openInSystem(load.path)}>Abrir</button>
        </span>
      )}
      {load.state === "missing" && (
        <span className="media-status error" role="alert">
          Archivo no encontrado: {load.path}
        </span>
      )}
      {shown &&
        (media.kind === "video" ? (
          <video
            src={load.url}
            controls
            style={load.state === "loading" ? { display: "none" } : undefined}
            onLoadedData={() => setLoad({ ...load, state: "shown" })}
            onError={() => void failed(load.path)}
          />
        ) : (
          <img
            src={load.url}
            alt={media.alt}
            style={load.state === "loading" ? { display: "none" } : undefined}
            onLoad={() => setLoad({ ...load, state: "shown" })}
            onError={() => void failed(load.path)}
          />
        ))}
      {load.state === "shown" && <MediaMenu kind={media.kind} path={load.path} />}
    </span>
  );
}

// Opens a path of an answer: local files in their application, OneDrive
// files at their web address.
export async function openFileLink(path: string): Promise<void> {
  try {
    if (isOneDrivePath(path)) {
      const url = await invoke("get_onedrive_file_url", { remotePath: oneDriveRemotePath(path) });
      await openInBrowser(url);
    } else {
      await invoke("open_file_in_system", { path: await invoke("expand_path", { path }) });
    }
  } catch (error) {
    logger.warn("chat", "Could not open the file link", errorText(error));
    toast.error("No se pudo abrir el archivo", { description: errorText(error) });
  }
}

async function reveal(path: string): Promise<void> {
  try {
    await invoke("reveal_file_in_system", { path: await invoke("expand_path", { path }) });
  } catch (error) {
    toast.error("No se pudo mostrar el archivo", { description: errorText(error) });
  }
}

export function FileLink({ path }: { path: string }) {
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const oneDrive = isOneDrivePath(path);
  useEffect(() => {
    if (!at) return;
    const close = () => setAt(null);
    window.addEventListener("click", close);
    window.addEventListener("scroll", close, true);
    return () => {
      window.removeEventListener("click", close);
      window.removeEventListener("scroll", close, true);
    };
  }, [at]);
  const menu = (e: ReactMouseEvent) => {
    e.preventDefault();
    setAt({ left: e.clientX, top: e.clientY });
  };
  const run = (action: () => void) => () => {
    setAt(null);
    action();
  };
  return (
    <>
      <button
        className="file-link"
        title={path}
        data-path={path}
        onClick={() => void openFileLink(path)}
        onContextMenu={menu}
      >
        {oneDrive ? <ExternalLink size={12} aria-hidden /> : <FileText size={12} aria-hidden />}
        {fileNameOf(path)}
      </button>
      {at &&
        createPortal(
          <div className="menu file-link-menu" role="menu" style={{ left: at.left, top: at.top }}>
            <button role="menuitem" onClick={run(() => void openFileLink(path))}>
              {oneDrive ? "Abrir en OneDrive" : "Abrir archivo"}
            </button>
            {!oneDrive && (
              <button role="menuitem" onClick={run(() => void reveal(path))}>
                Mostrar en el gestor de archivos
              </button>
            )}
            <button
              role="menuitem"
              onClick={run(() => void copyText(path).then((ok) => ok && toast.success("Ruta copiada")))}
            >
              Copiar ruta
            </button>
          </div>,
          document.body,
        )}
    </>
  );
}
