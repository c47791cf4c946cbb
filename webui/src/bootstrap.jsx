import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

export const FONT_WAIT_LIMIT_MS = 2500;

/** The faces the page draws with (index.css); each is fetched only once something asks for it. */
export const PAGE_FONTS = Object.freeze(['400 1em "Jost"', '600 1em "Jost"', '700 1em "Jost"', '400 1em "Red Hat Mono"']);

function withinLimit(promise, limitMs) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  return Promise.race([Promise.resolve(promise).catch(() => {}), limit]).finally(() => clearTimeout(timer));
}

/**
 * Loads the page's fonts (nothing uses them before the first render, so document.fonts.ready
 * alone would not wait for them), at most limitMs; never rejects.
 */
export function waitForFonts(limitMs = FONT_WAIT_LIMIT_MS) {
  const fonts = document.fonts;
  const loaded = fonts?.load ? Promise.all(PAGE_FONTS.map((face) => fonts.load(face))).then(() => fonts.ready) : fonts?.ready;
  return withinLimit(loaded, limitMs);
}

/** Fetches and decodes the images the first frame shows, at most limitMs; never rejects. */
export function waitForImages(urls, limitMs = FONT_WAIT_LIMIT_MS) {
  const decoded = Promise.all(
    urls.map((url) => {
      const image = new Image();
      image.src = url;
      return typeof image.decode === "function" ? image.decode().catch(() => {}) : undefined;
    }),
  );
  return withinLimit(decoded, limitMs);
}

/**
 * Renders the application into #root once its fonts and first images are in, then lifts the
 * splash mask one frame later: the first frame shown is the finished page.
 */
export async function bootstrap(App, { fontWaitMs = FONT_WAIT_LIMIT_MS, images = [] } = {}) {
  await Promise.all([waitForFonts(fontWaitMs), waitForImages(images, fontWaitMs)]);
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
