// Meter scale: the loudest 24 dB take the upper half of a bar.

export const METER_HEIGHT = 140;
export const DEFAULT_BAR_WIDTH = 30;
export const SCALE_WIDTH = 56;
export const SCALE_TOP_PAD = 12;
export const SCALE_BOTTOM_PAD = 12;
export const MIN_DB = -60;
export const TARGET_DB_AT_MID = -24;
export const LINEAR_AT_TARGET = (TARGET_DB_AT_MID - MIN_DB) / (0 - MIN_DB);
export const VISUAL_EXPONENT = Math.log(0.5) / Math.log(Math.max(LINEAR_AT_TARGET, 1e-6));
export const TICK_LEVELS = [0, -6, -12, -18, -24, -30, -40, -50, -60];

export function dbToUnit(db) {
  const d = Number.isFinite(db) ? Math.min(0, Math.max(MIN_DB, db)) : MIN_DB;
  return Math.pow((d - MIN_DB) / -MIN_DB, VISUAL_EXPONENT);
}

export const dbToY = (db, height) => height - dbToUnit(db) * height;

// A one-device-pixel line centred on a pixel.
export const crisp = (y, ratio) => Math.round(y * ratio) / ratio + 0.5 / ratio;

// Sizes the canvas for the screen's pixel ratio; its backing store is made anew only when its size
// changes (a bar drawn 60 times a second keeps its own).
export function setupHiDPICanvas(canvas, w, h) {
  const ratio = Math.max(1, (typeof window !== 'undefined' && window.devicePixelRatio) || 1);
  const cssWidth = `${w}px`;
  const cssHeight = `${h}px`;
  if (canvas.style.width !== cssWidth) canvas.style.width = cssWidth;
  if (canvas.style.height !== cssHeight) canvas.style.height = cssHeight;
  const width = Math.round(w * ratio);
  const height = Math.round(h * ratio);
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (ctx) {
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.imageSmoothingEnabled = false;
  }
  return { ctx, ratio };
}

// Width of one bar for a centre area of the given width.
export const barWidthFor = (centreWidth) =>
  Math.max(24, Math.floor(Math.max(0, centreWidth - SCALE_WIDTH - 24) / 4));

// Reading text under the bars.
export const formatLevel = (db) => (!Number.isFinite(db) || db <= MIN_DB ? '-∞' : db.toFixed(1));
