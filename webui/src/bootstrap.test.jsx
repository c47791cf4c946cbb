import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { useEffect, useState } from "react";
import { ADOPTED_EVENT, PAGE_FONTS, PARKED_EVENT, bootstrap, waitForFonts } from "./bootstrap.jsx";

function setFonts(ready, load) {
  Object.defineProperty(document, "fonts", { value: load ? { ready, load } : { ready }, configurable: true });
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

    await act(async () => frames[0](0));
    expect(splashHidden()).toBe(true);
  });

  it("asks for each of the page's faces and renders once they have loaded", async () => {
    const asked = [];
    let finishLoading;
    const loading = new Promise((resolve) => (finishLoading = resolve));
    setFonts(Promise.resolve(), (face) => {
      asked.push(face);
      return loading;
    });
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);

    let started;
    await act(async () => {
      started = bootstrap(App);
      await Promise.resolve();
    });
    expect(asked).toEqual([...PAGE_FONTS]);
    expect(document.getElementById("app")).toBeNull();

    await act(async () => {
      finishLoading();
      root = await started;
    });
    expect(document.getElementById("app")?.textContent).toBe("hello");
  });

  it("decodes the first frame's images before it renders", async () => {
    setFonts(Promise.resolve());
    const decoded = [];
    let finishDecoding;
    const decoding = new Promise((resolve) => (finishDecoding = resolve));
    // The test environment's images have no decode(); the browser's do.
    Object.defineProperty(window.HTMLImageElement.prototype, "decode", {
      configurable: true,
      value() {
        decoded.push(this.getAttribute("src"));
        return decoding;
      },
    });
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);

    let started;
    await act(async () => {
      started = bootstrap(App, { images: ["a.png", "b.png"] });
      await Promise.resolve();
    });
    expect(decoded).toEqual(["a.png", "b.png"]);
    expect(document.getElementById("app")).toBeNull();

    await act(async () => {
      finishDecoding();
      root = await started;
    });
    expect(document.getElementById("app")?.textContent).toBe("hello");
    delete window.HTMLImageElement.prototype.decode;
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

  it("set aside, renders a fresh application that waits under the splash until shown and ready again", async () => {
    setFonts(Promise.resolve());
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((fn) => setTimeout(fn, 0));
    const log = [];
    let nextId = 0;
    // Says "ready" once shown (as App does); the native side answers a while later.
    function Bridged({ onReady, whenShown }) {
      const [id] = useState(() => ++nextId);
      const [state, setState] = useState("default");
      useEffect(() => {
        let gone = false;
        whenShown.then(() => {
          if (gone) return;
          log.push(`ready ${id}`);
          setTimeout(() => {
            setState(`state ${id}`);
            onReady();
          }, 5);
        });
        return () => {
          gone = true;
        };
      }, [id, onReady, whenShown]);
      return <p id="app">{`app ${id}: ${state}`}</p>;
    }
    const parked = vi.fn();
    const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 30)));

    await act(async () => {
      root = await bootstrap(Bridged, { awaitReady: true, onParked: parked });
    });
    await settle();
    // StrictMode mounts the component twice in development: its second instance is the one shown.
    const first = document.getElementById("app").textContent;
    expect(first).toMatch(/^app \d+: state \d+$/);
    expect(splashHidden()).toBe(true);
    expect(document.documentElement.classList.contains("settling")).toBe(false);

    const beforePark = log.length;
    await act(async () => window.dispatchEvent(new Event(PARKED_EVENT)));
    await settle();
    expect(log.length).toBe(beforePark); // nobody to speak to
    expect(parked).toHaveBeenCalledTimes(1);
    expect(splashHidden()).toBe(false);
    expect(document.documentElement.classList.contains("settling")).toBe(true);
    const waiting = document.getElementById("app").textContent;
    expect(waiting).toMatch(/: default$/);
    expect(waiting).not.toBe(first);
    const readyCalls = log.length;

    await act(async () => window.dispatchEvent(new Event(ADOPTED_EVENT)));
    await settle();
    expect(log.length).toBeGreaterThan(readyCalls);
    expect(document.getElementById("app").textContent).toMatch(/: state \d+$/);
    expect(splashHidden()).toBe(true);
    expect(document.documentElement.classList.contains("settling")).toBe(false);
  });
});
