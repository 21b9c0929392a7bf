import { useState } from "react";
import { CheckCircle2, XCircle } from "lucide-react";
import { displayName, useAuth } from "../stores/auth";
import { useSetup } from "../stores/setup";
import { allowedDomains, isAllowedEmail } from "../lib/domains";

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
  const { currentStep, busy, error, saveEmail, finish } = useSetup();
  const email = user?.email ?? "";
  const allowed = isAllowedEmail(email);
  const name = user?.name || displayName(user);
  const [pictureFailed, setPictureFailed] = useState(false);

  return (
    <div className="modal-backdrop">
      <div className="modal setup" role="dialog" aria-modal="true" id="setup" data-step={currentStep}>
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
            {error && <p className="form-error">{error}</p>}
            <div className="modal-actions">
              <button
                id="setup-finish"
                className="primary"
                disabled={busy}
                onClick={() => void finish().then((ok) => ok && onDone())}
              >
                {busy ? "Guardando..." : "Comenzar"}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
