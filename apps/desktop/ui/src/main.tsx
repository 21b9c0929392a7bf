import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App, { beginStartLoad } from "./App";
// Every style sheet of the page, in the order the views import them and the
// page's own last, loads with the start, although most views' code comes
// later in their own chunk: no rule changes its precedence, and no view is
// ever painted before its styles.
import "katex/dist/katex.min.css";
import "highlight.js/styles/github.css";
import "./files/files.css";
import "./components/m365.css";
import "./styles.css";

// Start-up marks: the start-up benchmark reads them after the first paint.
performance.mark("bundle-run");
beginStartLoad();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
