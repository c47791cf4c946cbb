// The page's one client of the native bridge. Every native call and every native event
// listener of the page goes through `juceBridge`.
import * as juce from "juce-framework-frontend-mirror";

const READY_POLL_MS = 100;

function currentBackend() {
  return typeof window !== "undefined" ? window.__JUCE__?.backend : undefined;
}

export class JuceBridgeManager {
  /**
   * @param {{ getNativeFunction?: (name: string) => Function }} [deps]
   */
  constructor(deps = {}) {
    this.initialized = false;
    this.initCallbacks = [];
    this.listeners = new Map();
    this.getNativeFunction = deps.getNativeFunction ?? juce.getNativeFunction;
    this.pollTimer = null;
    this.checkReady();
  }

  checkReady() {
    this.pollTimer = null;
    if (!currentBackend()) {
      this.pollTimer = setTimeout(() => this.checkReady(), READY_POLL_MS);
      return;
    }
    this.initialized = true;
    const queued = this.initCallbacks;
    this.initCallbacks = [];
    for (const fn of queued) runCallback(fn);
  }

  whenReady(fn) {
    if (this.initialized) runCallback(fn);
    else this.initCallbacks.push(fn);
  }

  /** Resolves to the native function's result, or null when it is missing, throws or rejects. */
  async callNative(name, ...args) {
    try {
      const fn = this.getNativeFunction(name);
      if (typeof fn !== "function") return null;
      return await fn(...args);
    } catch {
      return null;
    }
  }

  /** Returns the key for removeEventListener, or "" when there is no backend. */
  addEventListener(eventId, fn) {
    const backend = currentBackend();
    if (!backend) return "";
    // Deliveries are gated on the key still being registered: removal then stops them even
    // with a backend whose own removal leaves the registration in place.
    let key = "";
    const handle = backend.addEventListener(eventId, (payload) => {
      if (this.listeners.has(key)) fn(payload);
    });
    key = `${eventId}_${String(handle)}`;
    this.listeners.set(key, handle);
    return key;
  }

  removeEventListener(key) {
    const backend = currentBackend();
    if (!backend || !this.listeners.has(key)) return;
    const handle = this.listeners.get(key);
    this.listeners.delete(key);
    try {
      backend.removeEventListener(handle);
    } catch {
      // The key is forgotten either way, which already stops deliveries.
    }
  }
}

function runCallback(fn) {
  try {
    fn();
  } catch (error) {
    console.error("juceBridge: ready callback failed", error);
  }
}

export const juceBridge = new JuceBridgeManager();

/** Opens a link in the system's browser; true only when the native side says it did. */
export async function openUrl(url) {
  try {
    return (await juceBridge.callNative("open_url", url)) === true;
  } catch {
    return false;
  }
}

export default juceBridge;
