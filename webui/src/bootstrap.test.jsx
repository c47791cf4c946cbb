import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { bootstrap, waitForFonts } from "./bootstrap.jsx";

function setFonts(ready) {
  Object.defineProperty(document, "fonts", { value: { ready }, configurable: true });
}

describe("start-up", () => {
  let root;

  beforeEach(() => {
    globalThis.IS_REACT_ACT_ENVIRONMENT = true;
    document.body.innerHTML = '<div id="root"></div><div id="splash" aria-hidden="true"></div>';
  });

  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    delete document.fonts;
    vi.useRealTimers();
  });

  const App = () => <p id="app">hello</p>;
  const splashHidden = () => document.getElementById("splash").classList.contains("hidden");

  it("renders once the fonts are ready and lifts the splash one frame later", async () => {
    setFonts(Promise.resolve());
    const frames = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((fn) => frames.push(fn));

    await act(async () => {
      root = await bootstrap(App);
    });
    expect(document.getElementById("app")?.textContent).toBe("hello");
    expect(splashHidden()).toBe(false);
    expect(frames).toHaveLength(1);

    frames[0](0);
    expect(splashHidden()).toBe(true);
  });

  it("waits 2500 ms at most for fonts that never become ready", async () => {
    vi.useFakeTimers();
    setFonts(new Promise(() => {}));
    let done = false;
    waitForFonts().then(() => (done = true));

    await vi.advanceTimersByTimeAsync(2499);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it("ignores a failure while waiting for the fonts", async () => {
    setFonts(Promise.reject(new Error("font loading failed")));
    await expect(waitForFonts()).resolves.toBeUndefined();
  });
});
