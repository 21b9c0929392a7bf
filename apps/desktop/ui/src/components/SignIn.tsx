import { useEffect, useState, type FormEvent } from "react";
import { useShallow } from "zustand/react/shallow";
import { BookOpen, MessageSquare, Search } from "lucide-react";
import { KEYRING_PROMPT_TEXT, useAuth } from "../stores/auth";
import { allowedDomains, loadAllowedDomains } from "../lib/domains";
import { trapFocus } from "../lib/focus";
import { useLayer } from "../lib/layers";

// The institution and its two sibling institutions, as on the browser's
// sign-in pages.
export const LOGOS = [
  { src: "/logos/sendaro.png", alt: "Sendaro" },
  { src: "/logos/brenlow-de-halvard.png", alt: "Brenlow de Halvard" },
  { src: "/logos/quellon.png", alt: "QUELLON" },
];

// Asked for while the start waits, so the screen's first layout already has
// the logos' sizes and the domains the back end allows.
export function prepareSignIn(): void {
  for (const { src } of LOGOS) new Image().src = src;
  void loadAllowedDomains();
}

const FEATURES = [
  { icon: BookOpen, title: "Indexa tus archivos", text: "Tus documentos locales, listos para consultar." },
  { icon: MessageSquare, title: "Chatea con IA", text: "Pregunta, redacta y analiza en lenguaje natural." },
  { icon: Search, title: "Búsqueda semántica", text: "Encuentra por significado, no sólo por palabras." },
];

// `prepared`: laid out unseen behind the loading screen while the start
// waits, so that showing it is only a paint (its fonts and layout are done).
export function SignIn({ prepared = false }: { prepared?: boolean }) {
  const { loading, waiting, keyringPrompt, manualUrl, error, signIn, cancelSignIn, cancelKeyringPrompt, clearError } =
    useAuth(useShallow((s) => ({
      loading: s.loading, waiting: s.waiting, keyringPrompt: s.keyringPrompt, manualUrl: s.manualUrl, error: s.error,
      signIn: s.signIn,
      cancelSignIn: s.cancelSignIn, cancelKeyringPrompt: s.cancelKeyringPrompt, clearError: s.clearError,
    })));
  const [copied, setCopied] = useState(false);
  useEffect(() => setCopied(false), [manualUrl]);
  const copyUrl = () => {
    if (!manualUrl) return;
    navigator.clipboard?.writeText(manualUrl).then(() => setCopied(true), () => setCopied(false));
  };
  // Escape cancels the wait like the dialog's own button.
  useLayer(keyringPrompt, "dialog", cancelKeyringPrompt);
  useLayer(waiting && !keyringPrompt, "dialog", cancelSignIn);
  const [email, setEmail] = useState("");
  const [domains, setDomains] = useState(allowedDomains());

  useEffect(() => {
    void loadAllowedDomains().then(setDomains);
  }, []);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void signIn(email);
  };

  return (
    <div
      className={prepared ? "signin prepared" : "signin"}
      data-screen={prepared ? undefined : "signin"}
      aria-hidden={prepared || undefined}
      inert={prepared}
    >
      <section className="signin-intro">
        {/* Decoded with the screen's first paint, not a frame after it. */}
        <img className="app-logo" src="/velmor.svg" alt="" width={72} height={72} decoding="sync" />
        <h1 className="app-name">Velmor</h1>
        <p className="tagline">Tu asistente académico, en tu escritorio.</p>
        <ul className="feature-cards">
          {FEATURES.map(({ icon: Icon, title, text }) => (
            <li key={title} className="feature-card">
              <Icon size={20} aria-hidden />
              <strong>{title}</strong>
              <span>{text}</span>
            </li>
          ))}
        </ul>
        <ul className="institution-logos">
          {LOGOS.map(({ src, alt }) => (
            <li key={alt}>
              <img src={src} alt={alt} height={36} decoding="sync" />
            </li>
          ))}
        </ul>
        <p className="version">v{__APP_VERSION__}</p>
      </section>
      {/* The card's own checks give the Spanish messages, not the browser's. */}
      <form className="card signin-card" onSubmit={submit} noValidate>
        <h2>Iniciar Sesión</h2>
        <p className="muted">Acceso exclusivo para la comunidad Bren</p>
        <input
          id="signin-email"
          type="email"
          autoComplete="email"
          placeholder="nombre@alumnos.brenlow.example"
          value={email}
          disabled={loading}
          onChange={(e) => {
            setEmail(e.target.value);
            if (error) clearError();
          }}
        />
        {error && (
          <p className="form-error" id="signin-error" role="alert">
            {error}
          </p>
        )}
        <button id="signin-submit" className="primary" type="submit" disabled={loading}>
          {loading ? "Conectando..." : "Iniciar sesión con Microsoft"}
        </button>
        <div className="domains">
          <span>Dominios autorizados:</span>
          <ul>
            {domains.map((d) => (
              <li key={d}>{d}</li>
            ))}
          </ul>
        </div>
        <p className="fine">
          Al iniciar sesión, aceptas que tu email institucional sea validado para verificar tu pertenencia a la comunidad
          Bren.
        </p>
      </form>
      {keyringPrompt && (
        <div className="modal-backdrop">
          <div className="modal" role="dialog" aria-modal="true" id="signin-keyring" ref={trapFocus}>
            <h2>Guarda la sesión en el llavero</h2>
            <p>{KEYRING_PROMPT_TEXT}</p>
            <p className="muted pulse">Esperando tu respuesta...</p>
            <div className="modal-actions">
              <button id="signin-keyring-cancel" onClick={cancelKeyringPrompt}>
                Cancelar
              </button>
            </div>
          </div>
        </div>
      )}
      {waiting && !keyringPrompt && (
        <div className="modal-backdrop">
          <div className="modal" role="dialog" aria-modal="true" id="signin-waiting" ref={trapFocus}>
            <h2>Completa el inicio de sesión</h2>
            {manualUrl ? (
              <>
                <p id="signin-no-browser">
                  No se pudo abrir el navegador. Copia esta dirección, ábrela en tu navegador e ingresa tus
                  credenciales institucionales para continuar.
                </p>
                <div className="signin-url">
                  <input
                    id="signin-url"
                    type="text"
                    readOnly
                    value={manualUrl}
                    aria-label="Dirección de inicio de sesión"
                    onFocus={(e) => e.currentTarget.select()}
                  />
                  <button id="signin-url-copy" type="button" onClick={copyUrl}>
                    {copied ? "Copiada" : "Copiar"}
                  </button>
                </div>
              </>
            ) : (
              <p>Se ha abierto una ventana en tu navegador. Ingresa tus credenciales institucionales para continuar.</p>
            )}
            <p className="muted pulse">Esperando autenticación...</p>
            <div className="modal-actions">
              <button onClick={cancelSignIn}>Cancelar</button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
