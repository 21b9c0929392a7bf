import { useEffect, useState } from "react";
import { invoke, listen } from "./lib/ipc";

type Status =
  | { kind: "loading" }
  | { kind: "ready"; setupComplete: boolean }
  | { kind: "error"; message: string };

type View = "chat";

function statusText(status: Status): string {
  switch (status.kind) {
    case "loading":
      return "Cargando...";
    case "ready":
      return status.setupComplete
        ? "Configuración inicial completada"
        : "Configuración inicial pendiente";
    case "error":
      return `No se pudo contactar con la aplicación: ${status.message}`;
  }
}

export default function App() {
  const [status, setStatus] = useState<Status>({ kind: "loading" });
  const [view, setView] = useState<View>("chat");

  useEffect(() => {
    let active = true;
    invoke<boolean>("check_setup_complete")
      .then((done) => active && setStatus({ kind: "ready", setupComplete: done }))
      .catch((error: unknown) => active && setStatus({ kind: "error", message: String(error) }));
    return () => {
      active = false;
    };
  }, []);

  useEffect(() => {
    const unlisten = listen("tray-new-chat", () => setView("chat"));
    return () => {
      void unlisten.then((stop) => stop());
    };
  }, []);

  return (
    <main className="app" data-view={view}>
      <header className="app-header">
        <img className="app-logo" src="/velmor.svg" alt="" width={96} height={96} />
        <h1 className="app-name">Velmor</h1>
      </header>
      <section className="app-body">
        <p id="status" className={`status status-${status.kind}`} role="status">
          {statusText(status)}
        </p>
      </section>
    </main>
  );
}
