// Low-pass slider mapping: 20..500 Hz on the first half of the travel, 500 Hz..20 kHz on the second.

export const LPF_MIN = 20;
export const LPF_MAX = 20000;
export const LPF_DEFAULT_CLICK = 120;
const L20 = Math.log(20);
const L500 = Math.log(500);
const L20K = Math.log(20000);

export function positionToFreq(p) {
  if (p <= 0.5) return Math.exp(L20 + 2 * p * (L500 - L20));
  return Math.exp(L500 + 2 * (p - 0.5) * (L20K - L500));
}

export function freqToPosition(freq) {
  const f = Number.isFinite(freq) ? Math.min(LPF_MAX, Math.max(LPF_MIN, freq)) : LPF_MAX;
  if (f <= 500) return (0.5 * (Math.log(f) - L20)) / (L500 - L20);
  return 0.5 + (0.5 * (Math.log(f) - L500)) / (L20K - L500);
}

export { normalisedFromLpfHz as freqToNorm } from '../bridge/relays.js';

export function formatFreq(f) {
  if (f >= 1000) return `${(Math.floor(f / 100) / 10).toFixed(1)}k`;
  return String(Math.floor(f));
}

// Frequency entry: "1.5k", "1.5khz", "1500hz", "12abc" (12). Returns null when nothing is readable.
export function parseFreqEntry(text) {
  const t = String(text ?? '').trim().toLowerCase();
  let v;
  if (t.endsWith('khz') || t.endsWith('k')) {
    v = Number.parseFloat(t.slice(0, t.length - (t.endsWith('khz') ? 3 : 1))) * 1000;
  } else {
    v = Number.parseFloat(t.endsWith('hz') ? t.slice(0, -2) : t);
  }
  if (!Number.isFinite(v)) return null;
  return Math.min(LPF_MAX, Math.max(LPF_MIN, v));
}

// Round to a multiple, halves up.
const roundTo = (x, m) => Math.floor(x / m + 0.5) * m;

// One wheel notch over the frequency slider; `deltaY` < 0 is up. null without vertical movement.
export function freqWheelStep(freq, deltaY, shift) {
  if (!deltaY) return null;
  const d = deltaY < 0 ? 1 : -1;
  const h = Math.round(freq);
  let next;
  if (shift) {
    if (h <= 300) next = h + d;
    else if (h <= 500) next = h + 2 * d;
    else if (h <= 1000) next = roundTo(h + 5 * d, 5);
    else if (h <= 2000) next = roundTo(h + 10 * d, 10);
    else if (h <= 5000) next = roundTo(h + 50 * d, 50);
    else next = roundTo(h + 100 * d, 100);
  } else if (h <= 300) {
    next = roundTo(h + 10 * d, 10);
    if (next > 300 && d > 0) next = 320;
  } else if (h <= 500) {
    next = roundTo(h + 20 * d, 20);
    if (next <= 300 && d < 0) next = 300;
    else if (next > 500 && d > 0) next = 550;
  } else if (h <= 1000) {
    next = roundTo(h + 50 * d, 50);
    if (next <= 500 && d < 0) next = 500;
    else if (next > 1000 && d > 0) next = 1100;
  } else if (h <= 2000) {
    next = roundTo(h + 100 * d, 100);
    if (next <= 1000 && d < 0) next = 1000;
    else if (next > 2000 && d > 0) next = 2500;
  } else if (h <= 5000) {
    next = roundTo(h + 500 * d, 500);
    if (next <= 2000 && d < 0) next = 2000;
    else if (next > 5000 && d > 0) next = 6000;
  } else {
    next = roundTo(h + 1000 * d, 1000);
    if (next <= 5000 && d < 0) next = 5000;
  }
  return Math.min(LPF_MAX, Math.max(LPF_MIN, next));
}
