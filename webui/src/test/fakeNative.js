// Installs the stand-in native side before JUCE's library loads; import this first.
import '../../e2e/support/fakeNative.js';
import { act } from '@testing-library/react';

export const fake = window.__fake;

// A 2D context that records what is drawn (jsdom has no canvas).
class RecordingContext {
  constructor() {
    this.ops = [];
  }
  record(op, ...args) {
    this.ops.push([op, ...args]);
  }
  setTransform(...a) { this.record('setTransform', ...a); }
  fillRect(...a) { this.record('fillRect', ...a); }
  clearRect(...a) { this.record('clearRect', ...a); }
  beginPath() {}
  moveTo(...a) { this.record('moveTo', ...a); }
  lineTo(...a) { this.record('lineTo', ...a); }
  stroke() { this.record('stroke'); }
  fillText(...a) { this.record('fillText', ...a); }
  measureText(t) { return { width: String(t).length * 6 }; }
  createLinearGradient(...a) {
    const stops = [];
    this.record('gradient', a, stops);
    return { addColorStop: (o, c) => stops.push([o, c]) };
  }
}
HTMLCanvasElement.prototype.getContext = function getContext() {
  if (!this.__ctx) this.__ctx = new RecordingContext();
  return this.__ctx;
};

// Lets the stand-in's queued answers (initial relay values, native results) arrive.
export async function settle(ms = 5) {
  await act(async () => {
    await new Promise((r) => setTimeout(r, ms));
  });
}

// Emits a native event inside act().
export function emit(eventId, payload) {
  act(() => fake.emit(eventId, payload));
}
