import { gainDbFromNormalised } from '../bridge/relays.js';

// Gain fader taper: -60..0 dB over most of the travel, a dead zone at the bottom for minus infinity.

export const FADER_FLOOR_DB = -120;
export const TAPER_K = 3.064;
const EK1 = Math.exp(TAPER_K) - 1;
export const DEAD_ZONE = 0.5;

export function positionToDb(position) {
  if (!(position > 0)) return FADER_FLOOR_DB;
  if (position >= 100) return 0;
  const t = position / 100;
  const linear = Math.min(1, Math.max(0, (Math.exp(TAPER_K * t) - 1) / EK1));
  const db = 20 * Math.log10(linear);
  return Number.isFinite(db) ? Math.min(0, Math.max(FADER_FLOOR_DB, db)) : FADER_FLOOR_DB;
}

export function dbToPosition(db) {
  if (!Number.isFinite(db) || db <= FADER_FLOOR_DB) return 0;
  if (db >= 0) return 100;
  const t = Math.log(Math.max(1 + Math.pow(10, db / 20) * EK1, 1e-12)) / TAPER_K;
  return Math.min(1, Math.max(0, t)) * 100;
}

// Gain relays run linearly over -120..0 dB.
export { normalisedFromGainDb as dbToRelay } from '../bridge/relays.js';
export const relayToDb = (n) => (!(n > 0) ? FADER_FLOOR_DB : gainDbFromNormalised(n));

export const formatGain = (db) => (db <= FADER_FLOOR_DB ? '-∞' : db.toFixed(1));

// Fader entry: "-∞"/"-inf" and anything that is not a number mean minus infinity.
export function parseGainEntry(text) {
  const t = String(text ?? '').trim().toLowerCase();
  if (t === '-∞' || t === '-inf') return FADER_FLOOR_DB;
  const v = Number.parseFloat(t);
  if (!Number.isFinite(v)) return FADER_FLOOR_DB;
  return Math.min(0, Math.max(FADER_FLOOR_DB, v));
}

// One wheel notch: `deltaY` < 0 is up. Returns null for a wheel event without vertical movement.
export function gainWheelStep(db, deltaY, shift) {
  if (!deltaY) return null;
  const dir = deltaY < 0 ? 1 : -1;
  const step = shift ? 0.1 : db <= -30 ? 10 : 1;
  // The value plus the step (-6.37 gives -5.37), cleared of binary rounding noise only.
  const next = Math.min(0, Math.max(FADER_FLOOR_DB, db + step * dir));
  return Math.round(next * 1e9) / 1e9;
}

export const FADER_MARKS = [
  { label: '-oo', db: FADER_FLOOR_DB },
  { label: '-30', db: -30 },
  { label: '-24', db: -24 },
  { label: '-18', db: -18 },
  { label: '-12', db: -12 },
  { label: '-6', db: -6 },
  { label: '0', db: 0 },
];
