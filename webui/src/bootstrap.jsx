import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

export const FONT_WAIT_LIMIT_MS = 2500;

/** Waits for the document's fonts, at most limitMs; never rejects. */
export function waitForFonts(limitMs = FONT_WAIT_LIMIT_MS) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  const ready = Promise.resolve(document.fonts?.ready).catch(() => {});
  return Promise.race([ready, limit]).finally(() => clearTimeout(timer));
}

/** Renders the application into #root, then lifts the splash mask one frame later. */
export async function bootstrap(App, { fontWaitMs = FONT_WAIT_LIMIT_MS } = {}) {
  await waitForFonts(fontWaitMs);
  const root = createRoot(document.getElementById("root"));
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  requestAnimationFrame(() => {
    document.getElementById("splash")?.classList.add("hidden");
  });
  return root;
}
