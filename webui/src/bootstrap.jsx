import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { persistentImage } from "./utils/persistentImages.js";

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

/**
 * Fetches and decodes the images the first frame shows (their page-long elements,
 * persistentImage), at most limitMs; never rejects.
 */
export function waitForImages(urls, limitMs = FONT_WAIT_LIMIT_MS) {
  const decoded = Promise.all(
    urls.map((url) => {
      const image = persistentImage(url);
      return typeof image.decode === "function" ? image.decode().catch(() => {}) : undefined;
    }),
  );
  return withinLimit(decoded, limitMs);
}

/** What the web view dispatches on the window when it sets the page aside and when it shows it again. */
export const PARKED_EVENT = "webviewparked";
export const ADOPTED_EVENT = "webviewadopted";

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

/**
 * Renders the application into #root once its fonts and first images are in, then lifts the
 * splash mask one frame later, once the images it shows are decoded: the first frame shown is
 * the finished page. With awaitReady, the application gets an onReady prop to call once it has
 * rendered its state from the native side, and the mask stays until then (at most fontWaitMs).
 *
 * The web view may set the page aside (its window hidden or closed) and show it again, maybe for
 * another instance of the plug-in. Set aside, the application goes under the mask with whatever
 * it ran, and a new one is rendered at once, as on the first load: its whenShown prop, a
 * promise, settles when the page is shown again; until then it must not speak to the native
 * side, and the mask stays. Returns the handle that unmounts it for good.
 */
export async function bootstrap(
  App,
  { fontWaitMs = FONT_WAIT_LIMIT_MS, images = [], awaitReady = false, onParked = () => {} } = {},
) {
  const splash = () => document.getElementById("splash");
  // Nothing animates while the splash is up (index.html).
  const settling = (on) => document.documentElement.classList.toggle("settling", on);
  settling(true);
  let root = null;
  let shown = deferred();
  shown.resolve();

  const mount = () => {
    const mine = createRoot(document.getElementById("root"));
    root = mine;
    let onReady;
    const answered = new Promise((resolve) => (onReady = resolve));
    const whenShown = shown.promise;
    // The wait for the answer starts when there is someone to answer.
    const ready = whenShown.then(() => (awaitReady ? withinLimit(answered, fontWaitMs) : undefined));
    mine.render(
      <StrictMode>
        <App {...(awaitReady ? { onReady, whenShown } : {})} />
      </StrictMode>,
    );
    // The application's state committed (awaitReady: its onReady says so; otherwise one frame
    // later), then the images it shows loaded and decoded.
    const shownImages = () => Array.from(document.images).filter((image) => image.getClientRects().length > 0);
    const committed = awaitReady ? ready : ready.then(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    return committed
      .then(() => withinLimit(Promise.all(shownImages().map((image) => image.decode?.().catch(() => {}))), fontWaitMs))
      .then(() => {
        if (root !== mine) return;
        splash()?.classList.add("hidden");
        settling(false);
      });
  };
  let started = false;
  const onPark = () => {
    splash()?.classList.remove("hidden");
    settling(true);
    root?.unmount();
    root = null;
    onParked();
    shown = deferred();
    if (started) mount();
  };
  const onAdopt = () => shown.resolve();
  window.addEventListener(PARKED_EVENT, onPark);
  window.addEventListener(ADOPTED_EVENT, onAdopt);

  await Promise.all([waitForFonts(fontWaitMs), waitForImages(images, fontWaitMs)]);
  started = true;
  if (!root) mount();

  return {
    unmount() {
      window.removeEventListener(PARKED_EVENT, onPark);
      window.removeEventListener(ADOPTED_EVENT, onAdopt);
      root?.unmount();
      root = null;
    },
  };
}
