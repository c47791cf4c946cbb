import { normalisedFromTime, normalisedLoopEnd } from '../bridge/relays.js';

// Time texts and the loop-range field parser of the transport panel.

const pad2 = (n) => String(n).padStart(2, '0');

// mm:ss with at least two digits each; minutes are not wrapped (7500 s -> "125:00").
export function formatTime(seconds) {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  return `${pad2(Math.floor(s / 60))}:${pad2(Math.floor(s % 60))}`;
}

// m:ss for playlist rows (3:07, 12:45).
export function formatDuration(seconds) {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  return `${Math.floor(s / 60)}:${pad2(Math.floor(s % 60))}`;
}

const MMSS = /^(\d{1,2}):(\d{2})$/;
const DECIMAL = /^(\d+(\.\d*)?|\.\d+)$/;

// "m:ss" / "mm:ss" (seconds part not limited to 59) or a plain decimal number of seconds.
// Returns null for anything else.
export function parseTimeInput(text) {
  const t = String(text ?? '').trim();
  const m = MMSS.exec(t);
  if (m) return Number(m[1]) * 60 + Number(m[2]);
  if (DECIMAL.test(t)) return Number(t);
  return null;
}

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// Loop range editor commit: what to send for the texts typed into In and Out.
export function loopCommitRange(inText, outText, loopStart, loopEnd, duration) {
  const d = duration > 0 ? duration : 0;
  const parsedIn = parseTimeInput(inText);
  const parsedOut = parseTimeInput(outText);
  let start = parsedIn ?? (Number.isFinite(loopStart) ? loopStart : 0);
  let end;
  if (parsedOut !== null) end = parsedOut;
  else if (loopEnd > 0) end = loopEnd;
  else end = d;
  start = clamp(start, 0, d);
  end = Math.max(start, Math.min(end, d));
  return { startNorm: normalisedFromTime(start, d), endNorm: normalisedLoopEnd(end, d) };
}
