import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { JuceBridgeManager, juceBridge, openUrl } from "./JuceBridgeManager.js";

// JUCE's library puts its placeholder backend on window when it is imported.
const placeholderBackend = window.__JUCE__.backend;

describe("readiness", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    window.__JUCE__.backend = placeholderBackend;
    vi.useRealTimers();
  });

  it("is ready at once when the backend exists, and runs callbacks immediately", () => {
    const bridge = new JuceBridgeManager();
    expect(bridge.initialized).toBe(true);
    const fn = vi.fn();
    bridge.whenReady(fn);
    expect(fn).toHaveBeenCalledOnce();
  });

  it("polls every 100 ms until the backend appears, then runs queued callbacks in order", () => {
    delete window.__JUCE__.backend;
    const bridge = new JuceBridgeManager();
    const order = [];
    bridge.whenReady(() => order.push("a"));
    bridge.whenReady(() => {
      throw new Error("a failing callback does not stop the others");
    });
    bridge.whenReady(() => order.push("b"));
    vi.spyOn(console, "error").mockImplementation(() => {});

    vi.advanceTimersByTime(300);
    expect(bridge.initialized).toBe(false);
    expect(order).toEqual([]);

    window.__JUCE__.backend = placeholderBackend;
    vi.advanceTimersByTime(99);
    expect(order).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(bridge.initialized).toBe(true);
    expect(order).toEqual(["a", "b"]);
    expect(bridge.initCallbacks).toEqual([]);

    vi.advanceTimersByTime(1000);
    expect(order).toEqual(["a", "b"]);
  });

  it("without a backend, addEventListener hands out an empty key and registers nothing", () => {
    delete window.__JUCE__.backend;
    const bridge = new JuceBridgeManager();
    expect(bridge.addEventListener("transportUpdate", () => {})).toBe("");
    expect(bridge.listeners.size).toBe(0);
    bridge.removeEventListener("");
  });
});

describe("callNative", () => {
  const cases = [
    ["resolves to the native result", () => async () => true, true],
    ["passes a false result through", () => async () => false, false],
    ["gives null when the function rejects", () => async () => Promise.reject(new Error("no")), null],
    ["gives null when the function throws", () => () => {
        throw new Error("no");
      }, null],
    ["gives null when there is no function", () => undefined, null],
    ["gives null when getting the function throws", () => {
        throw new TypeError("no bridge");
      }, null],
  ];

  it.each(cases)("%s", async (_, factory, expected) => {
    const bridge = new JuceBridgeManager({ getNativeFunction: () => factory() });
    await expect(bridge.callNative("playlist_action", "add")).resolves.toBe(expected);
  });

  it("forwards the arguments", async () => {
    const native = vi.fn(async () => true);
    const bridge = new JuceBridgeManager({ getNativeFunction: (name) => (name === "window_action" ? native : null) });
    await bridge.callNative("window_action", "resizeTo", 400, 700);
    expect(native).toHaveBeenCalledWith("resizeTo", 400, 700);
  });

  it("with JUCE's library and nothing answering, sends the invoke message and stays pending", async () => {
    const posted = [];
    const postMessage = window.__JUCE__.postMessage;
    window.__JUCE__.postMessage = (text) => posted.push(JSON.parse(text));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      const settled = vi.fn();
      juceBridge.callNative("no_such_function", 1).then(settled, settled);
      await new Promise((resolve) => setTimeout(resolve, 20));
      expect(settled).not.toHaveBeenCalled();
      expect(posted).toEqual([
        { eventId: "__juce__invoke", payload: { name: "no_such_function", params: [1], resultId: expect.any(Number) } },
      ]);
    } finally {
      window.__JUCE__.postMessage = postMessage;
    }
  });

  it("openUrl is true only for a result of exactly true", async () => {
    const results = [true, 1, "true", null, false];
    const seen = [];
    for (const result of results) {
      const spy = vi.spyOn(juceBridge, "callNative").mockResolvedValue(result);
      seen.push(await openUrl("https://example.invalid/"));
      expect(spy).toHaveBeenCalledWith("open_url", "https://example.invalid/");
      spy.mockRestore();
    }
    expect(seen).toEqual([true, false, false, false, false]);
  });
});

describe("event listeners", () => {
  const emit = (eventId, payload) => window.__JUCE__.backend.emitByBackend(eventId, JSON.stringify(payload));

  it("delivers payloads until the key is removed", () => {
    const bridge = new JuceBridgeManager();
    const got = [];
    const key = bridge.addEventListener("transportUpdate", (p) => got.push(p));
    expect(key.startsWith("transportUpdate_")).toBe(true);

    emit("transportUpdate", { isPlaying: true });
    bridge.removeEventListener(key);
    emit("transportUpdate", { isPlaying: false });

    expect(got).toEqual([{ isPlaying: true }]);
    expect(bridge.listeners.has(key)).toBe(false);
  });

  it("gives every registration its own key, and removing one leaves the others", () => {
    const bridge = new JuceBridgeManager();
    const a = vi.fn();
    const b = vi.fn();
    const keyA = bridge.addEventListener("meterUpdate", a);
    const keyB = bridge.addEventListener("meterUpdate", b);
    expect(keyA).not.toBe(keyB);

    bridge.removeEventListener(keyA);
    emit("meterUpdate", { meteringMode: 0 });
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledWith({ meteringMode: 0 });
    bridge.removeEventListener(keyB);
  });

  it("ignores keys it never handed out", () => {
    const bridge = new JuceBridgeManager();
    const fn = vi.fn();
    const key = bridge.addEventListener("playlistUpdate", fn);
    for (const stranger of ["", "playlistUpdate_99", "nonsense", undefined]) bridge.removeEventListener(stranger);
    emit("playlistUpdate", { items: [] });
    expect(fn).toHaveBeenCalledOnce();
    bridge.removeEventListener(key);
    bridge.removeEventListener(key);
  });
});
