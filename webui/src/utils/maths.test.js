import { describe, expect, it } from 'vitest';
import { formatDuration, formatTime, loopCommitRange, parseTimeInput } from './time';
import { LINEAR_AT_TARGET, VISUAL_EXPONENT, barWidthFor, crisp, dbToUnit, dbToY, formatLevel } from './meterScale';
import { dbToPosition, dbToRelay, formatGain, gainWheelStep, parseGainEntry, positionToDb, relayToDb } from './faderTaper';
import { formatFreq, freqToNorm, freqToPosition, freqWheelStep, parseFreqEntry, positionToFreq } from './lowPass';
import { mapToRows } from './licenses';

describe('time texts', () => {
  it.each([
    [0, '00:00'],
    [187, '03:07'],
    [6000, '100:00'],
    [7500, '125:00'],
    [59.999, '00:59'],
    [-3, '00:00'],
    [NaN, '00:00'],
  ])('formatTime(%s) = %s', (s, text) => expect(formatTime(s)).toBe(text));

  it.each([
    [187, '3:07'],
    [765, '12:45'],
    [0, '0:00'],
  ])('formatDuration(%s) = %s', (s, text) => expect(formatDuration(s)).toBe(text));

  it.each([
    ['1:75', 135],
    ['01:05', 65],
    [' 2:00 ', 120],
    ['12', 12],
    ['12.5', 12.5],
    ['5:5', null],
    ['abc', null],
    ['-3', null],
    ['1:2:3', null],
    ['123:00', null],
    ['', null],
  ])('parseTimeInput(%j) = %s', (text, s) => expect(parseTimeInput(text)).toBe(s));
});

describe('loop range commit', () => {
  it.each([
    // in, out, loopStart, loopEnd, duration -> start, end (normalised)
    ['0:10', '0:20', 0, 100, 100, 0.1, 0.2],
    ['abc', '0:20', 5, 100, 100, 0.05, 0.2], // invalid In keeps loopStart
    ['0:10', 'x', 0, 0, 100, 0.1, 1], // invalid Out and no loop end: the duration
    ['0:10', 'x', 0, 50, 100, 0.1, 0.5], // invalid Out keeps loopEnd
    ['0:50', '0:20', 0, 100, 100, 0.5, 0.5], // end never before start
    ['9:00', '10:00', 0, 100, 100, 1, 1], // clamped to the duration
    ['0:10', '0:20', 0, 0, 0, 0, 1], // no duration
  ])('%s - %s', (inT, outT, ls, le, d, s, e) => {
    const r = loopCommitRange(inT, outT, ls, le, d);
    expect(r.startNorm).toBeCloseTo(s, 10);
    expect(r.endNorm).toBeCloseTo(e, 10);
  });
});

describe('meter scale', () => {
  it('puts -24 dB at half height', () => {
    expect(LINEAR_AT_TARGET).toBeCloseTo(0.6, 12);
    expect(VISUAL_EXPONENT).toBeCloseTo(1.3569154, 6);
    expect(dbToUnit(-24)).toBeCloseTo(0.5, 12);
    expect(dbToY(-24, 140)).toBeCloseTo(70, 10);
  });
  it.each([
    [0, 1],
    [-6, 0.8668],
    [-40, 0.2252],
    [-60, 0],
    [-70, 0],
    [6, 1],
    [NaN, 0],
  ])('dbToUnit(%s) = %s', (db, u) => expect(dbToUnit(db)).toBeCloseTo(u, 4));
  it('crisp puts a line on a device-pixel centre', () => {
    expect(crisp(10.2, 1)).toBe(10.5);
    expect(crisp(10.2, 2)).toBe(10.25);
  });
  it.each([
    [200, 30],
    [100, 24],
    [0, 24],
    [500, 105],
  ])('bar width for a %s px centre is %s', (w, n) => expect(barWidthFor(w)).toBe(n));
  it.each([
    [-70, '-∞'],
    [-60, '-∞'],
    [-6, '-6.0'],
  ])('reading %s shows %s', (db, t) => expect(formatLevel(db)).toBe(t));
});

describe('fader taper', () => {
  it.each([
    [-30, 16.3],
    [-24, 27.0],
    [-18, 41.5],
    [-12, 59.2],
    [-6, 78.9],
  ])('%s dB sits at %s', (db, p) => expect(dbToPosition(db)).toBeCloseTo(p, 1));
  it.each([
    [50, -15.0],
    [0, -120],
    [-1, -120],
    [100, 0],
    [120, 0],
  ])('position %s is %s dB', (p, db) => expect(positionToDb(p)).toBeCloseTo(db, 1));
  it('round-trips', () => {
    for (const db of [-100, -60, -33.3, -1, -0.1]) expect(positionToDb(dbToPosition(db))).toBeCloseTo(db, 6);
  });
  it.each([
    [-Infinity, 0],
    [NaN, 0],
    [-120, 0],
    [0, 100],
    [3, 100],
  ])('dbToPosition(%s) = %s', (db, p) => expect(dbToPosition(db)).toBe(p));
  it('converts to and from the relay', () => {
    expect(dbToRelay(-120)).toBe(0);
    expect(dbToRelay(-130)).toBe(0);
    expect(dbToRelay(0)).toBe(1);
    expect(dbToRelay(-60)).toBeCloseTo(0.5, 12);
    expect(relayToDb(0)).toBe(-120);
    expect(relayToDb(1)).toBe(0);
    expect(relayToDb(0.5)).toBe(-60);
    expect(formatGain(-120)).toBe('-∞');
    expect(formatGain(-6)).toBe('-6.0');
  });
  it.each([
    ['abc', -120],
    ['', -120],
    ['-∞', -120],
    ['-inf', -120],
    ['5', 0],
    ['-6.5', -6.5],
    ['-200', -120],
  ])('entry %j means %s dB', (t, db) => expect(parseGainEntry(t)).toBe(db));

  it('wheel steps: 10 dB at or below -30, 1 dB above, 0.1 with Shift', () => {
    const ups = [];
    let v = -120;
    for (let i = 0; i < 11; i++) ups.push((v = gainWheelStep(v, -1, false)));
    expect(ups).toEqual([-110, -100, -90, -80, -70, -60, -50, -40, -30, -20, -19]);
    const downs = [];
    v = -20;
    for (let i = 0; i < 11; i++) downs.push((v = gainWheelStep(v, 1, false)));
    expect(downs).toEqual([-21, -22, -23, -24, -25, -26, -27, -28, -29, -30, -40]);
    expect(gainWheelStep(-50, -1, true)).toBe(-49.9);
    expect(gainWheelStep(-6, 1, true)).toBe(-6.1);
    expect(gainWheelStep(0, -1, false)).toBe(0);
    expect(gainWheelStep(-120, 1, false)).toBe(-120);
    // The value plus the step, not rounded to the step's tenths.
    expect(gainWheelStep(-6.37, -1, false)).toBe(-5.37);
    expect(gainWheelStep(-6.37, -1, true)).toBe(-6.27);
    expect(gainWheelStep(-45.25, 1, false)).toBe(-55.25);
  });
  it('ignores a wheel event without vertical movement', () => {
    expect(gainWheelStep(-6, 0, false)).toBeNull();
    expect(gainWheelStep(-6, -0, true)).toBeNull();
  });
});

describe('low-pass mapping', () => {
  it.each([
    [100, 0.25],
    [120, 0.2783],
    [1000, 0.594],
    [2000, 0.6879],
    [10000, 0.906],
    [3162, 0.75],
    [20, 0],
    [500, 0.5],
    [20000, 1],
  ])('%s Hz sits at %s', (f, p) => expect(freqToPosition(f)).toBeCloseTo(p, 3));
  it('position 0.5 is 500 Hz, sent as 480 / 19980', () => {
    expect(positionToFreq(0.5)).toBeCloseTo(500, 9);
    expect(freqToNorm(500)).toBeCloseTo(480 / 19980, 12);
    expect(freqToNorm(5)).toBe(0);
    expect(freqToNorm(30000)).toBe(1);
  });
  it.each([
    [12345, '12.3k'],
    [1000, '1.0k'],
    [999.9, '999'],
    [120, '120'],
    [20000, '20.0k'],
  ])('formatFreq(%s) = %s', (f, t) => expect(formatFreq(f)).toBe(t));
  it.each([
    ['1.5k', 1500],
    ['1.5khz', 1500],
    ['1500hz', 1500],
    ['1.5KHz', 1500],
    ['50000', 20000],
    ['5', 20],
    ['12abc', 20],
    ['250', 250],
    ['k', null],
    ['abc', null],
    ['', null],
  ])('entry %j sets %s', (t, f) => expect(parseFreqEntry(t)).toBe(f));

  it('wheel without Shift runs the documented ladders', () => {
    const run = (from, deltaY, until) => {
      const seen = [];
      let f = from;
      for (;;) {
        const n = freqWheelStep(f, deltaY, false);
        if (n === f) break;
        seen.push((f = n));
        if (f === until) break;
      }
      return seen;
    };
    const up = run(20, -1, 20000);
    expect(up.slice(0, 3)).toEqual([30, 40, 50]);
    for (const [a, b] of [
      [300, 320],
      [500, 550],
      [1000, 1100],
      [2000, 2500],
      [5000, 6000],
    ])
      expect(up[up.indexOf(a) + 1]).toBe(b);
    expect(up.at(-1)).toBe(20000);
    const down = run(20000, 1, 20);
    expect(down.slice(0, 2)).toEqual([19000, 18000]);
    for (const [a, b] of [
      [6000, 5000],
      [5000, 4500],
      [2500, 2000],
      [2000, 1900],
      [1100, 1000],
      [1000, 950],
      [550, 500],
      [500, 480],
      [320, 300],
      [300, 290],
    ])
      expect(down[down.indexOf(a) + 1]).toBe(b);
    expect(down.at(-1)).toBe(20);
  });
  it.each([
    [300, -1, false, 320],
    [320, 1, false, 300],
    [550, 1, false, 500],
    [5000, -1, false, 6000],
    [20, 1, false, 20],
    [250, -1, true, 251],
    [250, 1, true, 249],
    [750, -1, true, 755],
    [400, -1, true, 402],
    [1500, 1, true, 1490],
    [20000, -1, false, 20000],
  ])('wheel at %s Hz (deltaY %s, Shift %s) gives %s', (f, dy, shift, next) =>
    expect(freqWheelStep(f, dy, shift)).toBe(next),
  );
  it('ignores a wheel event without vertical movement', () => expect(freqWheelStep(1000, 0, false)).toBeNull());
});

describe('licences table rows', () => {
  it('splits keys at the last @', () => {
    const rows = mapToRows({
      '@mui/material@7.3.2': { licenses: 'MIT', repository: 'https://r', publisher: 'MUI' },
      'react@19.2.0': { licenses: ['MIT', 'ISC'], url: 'https://u' },
      '@weird': { licenses: 'MIT' },
      plain: {},
    });
    expect(rows).toEqual([
      { name: '@mui/material', version: '7.3.2', licenses: 'MIT', publisher: 'MUI', repository: 'https://r' },
      { name: 'react', version: '19.2.0', licenses: 'MIT, ISC', publisher: '', repository: 'https://u' },
      { name: '@weird', version: '', licenses: 'MIT', publisher: '', repository: '' },
      { name: 'plain', version: '', licenses: '', publisher: '', repository: '' },
    ]);
  });
});
