// The page side of the fourteen parameter relays: the state objects of JUCE's library and the
// conversions between the page's units and the values the relays carry.
import * as juce from "juce-framework-frontend-mirror";

export const PARAM = Object.freeze({
  HOST_GAIN: "HOST_GAIN",
  PLAYLIST_GAIN: "PLAYLIST_GAIN",
  LPF_FREQ: "LPF_FREQ",
  LPF_ENABLED: "LPF_ENABLED",
  SOURCE_SELECT: "SOURCE_SELECT",
  METERING_MODE: "METERING_MODE",
  TRANSPORT_PLAYING: "TRANSPORT_PLAYING",
  TRANSPORT_LOOP_ENABLED: "TRANSPORT_LOOP_ENABLED",
  TRANSPORT_SEEK_NORM: "TRANSPORT_SEEK_NORM",
  LOOP_START_NORM: "LOOP_START_NORM",
  LOOP_END_NORM: "LOOP_END_NORM",
  PLAYLIST_CURRENT_INDEX_NORM: "PLAYLIST_CURRENT_INDEX_NORM",
  HOST_SYNC_ENABLED: "HOST_SYNC_ENABLED",
  HOST_SYNC_CAPABLE: "HOST_SYNC_CAPABLE",
});

export const SOURCE = Object.freeze({ HOST: 0, PLAYLIST: 1 });
export const METERING_MODE = Object.freeze({ PEAK: 0, RMS: 1, MOMENTARY: 2 });

export const GAIN_MIN_DB = -120;
export const LPF_MIN_HZ = 20;
export const LPF_MAX_HZ = 20000;

function relayOrNull(factory, id) {
  try {
    return factory(id) ?? null;
  } catch {
    return null;
  }
}

/** The relay state objects, or null when the library cannot make one (no bridge at all). */
export const getSliderRelay = (id) => relayOrNull(juce.getSliderState, id);
export const getToggleRelay = (id) => relayOrNull(juce.getToggleState, id);
export const getComboBoxRelay = (id) => relayOrNull(juce.getComboBoxState, id);

/**
 * Listens to a relay's changes from the native side; returns the function that stops it.
 * A missing relay gives a function that does nothing.
 */
export function onRelayChange(relay, fn) {
  if (!relay?.valueChangedEvent) return () => {};
  const handle = relay.valueChangedEvent.addListener(fn);
  return () => relay.valueChangedEvent.removeListener(handle);
}

const clamp01 = (v) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

/** HOST_GAIN and PLAYLIST_GAIN: normalised relay value to decibels. */
export function gainDbFromNormalised(n) {
  return n <= 0 ? GAIN_MIN_DB : 120 * n - 120;
}

/** Decibels to the normalised value the gain relays take. */
export function normalisedFromGainDb(db) {
  return db <= GAIN_MIN_DB ? 0 : clamp01((db + 120) / 120);
}

/** LPF_FREQ: cut-off in Hz to its normalised value. */
export function normalisedFromLpfHz(hz) {
  return clamp01((hz - LPF_MIN_HZ) / (LPF_MAX_HZ - LPF_MIN_HZ));
}

const hasDuration = (duration) => Number.isFinite(duration) && duration > 0;

/** TRANSPORT_SEEK_NORM and LOOP_START_NORM: seconds to the normalised value, 0 without a duration. */
export function normalisedFromTime(seconds, duration) {
  return hasDuration(duration) ? clamp01(seconds / duration) : 0;
}

/** LOOP_END_NORM: seconds to the normalised value, 1 without a duration. */
export function normalisedLoopEnd(seconds, duration) {
  return hasDuration(duration) ? clamp01(seconds / duration) : 1;
}

/** PLAYLIST_CURRENT_INDEX_NORM: item index to the normalised value, 0 for one item or none. */
export function normalisedFromIndex(index, count) {
  return count <= 1 ? 0 : clamp01(index / (count - 1));
}

/** SOURCE_SELECT: 1 is the playlist, anything else the host. */
export const isPlaylistSource = (choiceIndex) => choiceIndex === SOURCE.PLAYLIST;

/** METERING_MODE: the mode after this one. */
export const nextMeteringMode = (index) => (((index + 1) % 3) + 3) % 3;
