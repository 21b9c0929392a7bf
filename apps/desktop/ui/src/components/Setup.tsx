import { useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { useEffect, type ReactNode } from "react";
import { CheckCircle2, Loader2, TriangleAlert, XCircle } from "lucide-react";
import { displayName, useAuth } from "../stores/auth";
import { installationDone, installLabel, mayGoOnWithoutModels, SETUP_MODELS, useSetup, WITHOUT_MODELS } from "../stores/setup";
import { allowedDomains, isAllowedEmail } from "../lib/domains";
import { trapFocus } from "../lib/focus";

const MANUAL_URL: string =
  (import.meta.env.VITE_VELMOR_MANUAL_URL as string | undefined) || "https://ayuda.brenlow.example/velmor/manual.pdf";

function initials(name: string): string {
  return name
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => w[0]!.toUpperCase())
    .join("");
}

export function Setup({ onDone }: { onDone: () => void }) {
  const user = useAuth((s) => s.user);
  const { currentStep, busy, error, saveEmail, finish, restarting } = useSetup(
    useShallow((s) => ({
      currentStep: s.currentStep, busy: s.busy, error: s.error, saveEmail: s.saveEmail, finish: s.finish, restarting: s.restarting,
    })),
  );
  const email = user?.email ?? "";
  const allowed = isAllowedEmail(email);
  const name = user?.name || displayName(user);
  const [pictureFailed, setPictureFailed] = useState(false);

  return (
    <div className="modal-backdrop">
      <div className="modal setup" role="dialog" aria-modal="true" id="setup" ref={trapFocus} data-step={currentStep}>
        {currentStep === "welcome" && (
          <>
            <h2>¡Bienvenido a Velmor!</h2>
            <p>
              Estamos emocionados de tenerte aquí. Esta configuración inicial te ayudará a preparar todos los componentes
              necesarios para comenzar.
            </p>
            <div className="user-card">
              {user?.picture && !pictureFailed ? (
                <img className="avatar" src={user.picture} alt="" onError={() => setPictureFailed(true)} />
              ) : (
                <span className="avatar">{initials(name || email)}</span>
              )}
              <div>
                <strong>{name}</strong>
                <span className="muted">{email}</span>
              </div>
              {allowed ? <CheckCircle2 className="ok" size={20} /> : <XCircle className="bad" size={20} />}
            </div>
            {!allowed && (
              <div className="notice bad">
                <strong>Acceso no autorizado</strong>
                <p>
                  Tu cuenta de correo no pertenece al dominio institucional del Bren de Halvard. Por favor, inicia sesión
                  con tu correo institucional ({allowedDomains().join(", ")}).
                </p>
              </div>
            )}
            <div className="modal-actions">
              <button id="setup-continue" className="primary" disabled={!allowed || busy} onClick={() => void saveEmail(email)}>
                {busy ? "Guardando..." : "Continuar"}
              </button>
            </div>
          </>
        )}
        {currentStep === "installation" && <Installation />}
        {currentStep === "tutorial" && (
          <>
            <h2>¡Todo Listo!</h2>
            <p>Configuración completada. Aquí tienes algunos consejos para comenzar</p>
            <ul className="tips">
              <li>
                <strong>La interfaz principal</strong>
                <span>Escribe en el chat para preguntar; con Ctrl + B muestras u ocultas el panel lateral.</span>
              </li>
              <li>
                <strong>El manual completo</strong>
                <span>
                  Todas las funciones, paso a paso.{" "}
                  {/* The page's link handler opens it in the browser. */}
                  <a href={MANUAL_URL}>Ver Manual Completo →</a>
                </span>
              </li>
              <li>
                <strong>Atajos</strong>
                <span>Pulsa F1 en cualquier momento para ver los atajos de teclado.</span>
              </li>
            </ul>
            <div className="notice warn" id="restart-notice">
              <strong>Reinicio Requerido</strong>
              <p>
                <strong>Importante:</strong> Para que los modelos se inicialicen correctamente, es necesario reiniciar la
                aplicación. Todos tus datos están guardados de forma segura.
              </p>
            </div>
            {error && <p className="form-error">{error}</p>}
            <div className="modal-actions">
              <button
                id="setup-finish"
                className="primary"
                disabled={busy}
                onClick={() => void finish().then((ok) => ok && onDone())}
              >
                {restarting ? "Reiniciando..." : "Reiniciar Aplicación"}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

function Issues({ title, items }: { title: string; items: string[] }): ReactNode {
  if (items.length === 0) return null;
  return (
    <div>
      <strong>{title}</strong>
      <ul>
        {items.map((i) => (
          <li key={i}>{i}</li>
        ))}
      </ul>
    </div>
  );
}

function Installation() {
  const { requirements: r, isInstalling, install, toTutorial, checkRequirements } = useSetup(
    useShallow((s) => ({
      requirements: s.requirements, isInstalling: s.isInstalling, install: s.install, toTutorial: s.toTutorial,
      checkRequirements: s.checkRequirements,
    })),
  );
  const mobilenet = useSetup((s) => s.mobilenet);
  const embeddings = useSetup((s) => s.embeddings);
  useEffect(() => {
    if (!r.checked && !r.checking) void checkRequirements();
  }, [r.checked, r.checking, checkRequirements]);
  const done = installationDone({ mobilenet, embeddings });
  const failedRuns = useSetup((s) => s.failedRuns);
  const goOnWithout = mayGoOnWithoutModels({ mobilenet, embeddings, failedRuns, isInstalling });
  const blocked = r.checked && (!r.mobilenetOk || !r.fastembedOk);
  const failed = mobilenet.status === "error" || embeddings.status === "error";
  const warnings = [...r.mobilenetWarnings, ...r.fastembedWarnings];
  return (
    <>
      <h2>Instalación de Modelos</h2>
      <p>Descarga e instala los componentes de IA necesarios</p>
      {r.checking && (
        <p className="muted" id="requirements-checking">
          <Loader2 size={14} className="spin" /> Verificando requisitos del sistema...
        </p>
      )}
      {blocked && (
        <div className="notice bad" id="requirements-failed">
          <strong>Requisitos del Sistema No Cumplidos</strong>
          <Issues title="MobileNet:" items={r.mobilenetIssues} />
          <Issues title="Embeddings:" items={r.fastembedIssues} />
          <p>Intenta cerrar otras aplicaciones para liberar memoria y vuelve a intentarlo.</p>
        </div>
      )}
      {warnings.length > 0 && (
        <div className="notice warn">
          <TriangleAlert size={14} aria-hidden /> <strong>Advertencias</strong>
          <ul>
            {warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        </div>
      )}
      <ul className="setup-models">
        {SETUP_MODELS.map((m) => {
          const state = m.key === "mobilenet" ? mobilenet : embeddings;
          return (
            <li key={m.key} className={`setup-model ${state.status}`} data-model={m.key} data-status={state.status}>
              <div>
                <strong>{m.name}</strong>
                <p className="muted">{m.description}</p>
                <span className="muted">Tamaño: {m.size}</span>
              </div>
              <div className="model-state">
                <span className="model-label">{installLabel(state)}</span>
                {state.status === "installing" && (
                  <progress max={100} value={state.progress} aria-label={`Progreso de ${m.name}`} />
                )}
                {state.status === "installing" && state.message && <span className="muted">{state.message}</span>}
                {state.status === "error" && (
                  <span className="form-error">
                    Error durante la instalación{state.error ? `: ${state.error}` : ""}
                  </span>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      {done && (
        <p className="ok" id="install-done">
          <CheckCircle2 size={16} aria-hidden /> Instalación completada exitosamente
        </p>
      )}
      {goOnWithout && (
        <p className="notice warn" id="setup-without-models">
          {WITHOUT_MODELS}
        </p>
      )}
      <div className="modal-actions">
        {!done && (
          <button
            id="setup-install"
            disabled={isInstalling || r.checking || blocked}
            onClick={() => void install()}
          >
            {isInstalling ? "Instalando..." : failed ? "Reintentar" : "Instalar"}
          </button>
        )}
        <button id="setup-to-tutorial" className="primary" disabled={!done && !goOnWithout} onClick={toTutorial}>
          Continuar
        </button>
      </div>
    </>
  );
}
