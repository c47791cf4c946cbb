import { describe, expect, it, vi } from "vitest";
import {
  PARAM,
  gainDbFromNormalised,
  getComboBoxRelay,
  getSliderRelay,
  getToggleRelay,
  isPlaylistSource,
  nextMeteringMode,
  normalisedFromGainDb,
  normalisedFromIndex,
  normalisedFromLpfHz,
  normalisedFromTime,
  normalisedLoopEnd,
  onRelayChange,
} from "./relays.js";

describe("relay conversions", () => {
  it.each([
    [gainDbFromNormalised, 0, -120],
    [gainDbFromNormalised, -0.5, -120],
    [gainDbFromNormalised, 0.5, -60],
    [gainDbFromNormalised, 1, 0],
    [normalisedFromGainDb, -120, 0],
    [normalisedFromGainDb, -200, 0],
    [normalisedFromGainDb, -60, 0.5],
    [normalisedFromGainDb, 0, 1],
    [normalisedFromLpfHz, 20, 0],
    [normalisedFromLpfHz, 500, 480 / 19980],
    [normalisedFromLpfHz, 20000, 1],
    [normalisedFromLpfHz, 5, 0],
    [normalisedFromLpfHz, 50000, 1],
    [nextMeteringMode, 0, 1],
    [nextMeteringMode, 2, 0],
  ])("%o(%o) = %o", (fn, input, expected) => {
    expect(fn(input)).toBeCloseTo(expected, 12);
  });

  it.each([
    // seconds, duration, seek/loop start, loop end
    [30, 120, 0.25, 0.25],
    [-1, 120, 0, 0],
    [500, 120, 1, 1],
    [10, 0, 0, 1],
    [10, undefined, 0, 1],
    [10, NaN, 0, 1],
  ])("time %o of %o", (seconds, duration, start, end) => {
    expect(normalisedFromTime(seconds, duration)).toBeCloseTo(start, 12);
    expect(normalisedLoopEnd(seconds, duration)).toBeCloseTo(end, 12);
  });

  it.each([
    [0, 0, 0],
    [0, 1, 0],
    [1, 3, 0.5],
    [2, 3, 1],
    [5, 3, 1],
  ])("index %o of %o", (index, count, expected) => {
    expect(normalisedFromIndex(index, count)).toBeCloseTo(expected, 12);
  });

  it("source choice 1 is the playlist, anything else the host", () => {
    expect([0, 1, 2, -1, undefined].map(isPlaylistSource)).toEqual([false, true, false, false, false]);
  });
});

describe("relay state objects", () => {
  it("are JUCE's, one per name, and report changes from the native side until stopped", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const slider = getSliderRelay(PARAM.HOST_GAIN);
    expect(getSliderRelay(PARAM.HOST_GAIN)).toBe(slider);
    expect(slider.getNormalisedValue()).toBe(0);
    expect(getToggleRelay(PARAM.LPF_ENABLED).getValue()).toBe(false);
    expect(getComboBoxRelay(PARAM.SOURCE_SELECT).getChoiceIndex() === 0).toBe(true); // -0 before the native side answers

    const seen = [];
    const stop = onRelayChange(slider, () => seen.push(slider.getScaledValue()));
    const send = (value) =>
      window.__JUCE__.backend.emitByBackend(
        `__juce__slider${PARAM.HOST_GAIN}`,
        JSON.stringify({ eventType: "valueChanged", value }),
      );
    send(-6);
    stop();
    send(-12);
    expect(seen).toEqual([-6]);
    expect(slider.getScaledValue()).toBe(-12);
  });

  it("a missing relay gives a listener stop that does nothing", () => {
    expect(() => onRelayChange(null, () => {})()).not.toThrow();
  });
});
