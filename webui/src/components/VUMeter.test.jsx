import { emit, fake, settle } from '../test/fakeNative';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import VUMeter, { raiseHold, readingFor } from './VUMeter';
import GainFader from './GainFader';
import { drawMeterBar } from './MeterBar';

beforeEach(() => {
  act(() => fake.setCombo('METERING_MODE', 0));
  act(() => fake.setCombo('SOURCE_SELECT', 0));
  act(() => fake.setSlider('HOST_GAIN', 0));
});
afterEach(cleanup);

async function mount() {
  render(<VUMeter />);
  await settle();
  fake.reset();
}
const holds = (column) => within(screen.getByTestId(column)).getAllByTestId('hold-reading').map((e) => e.textContent);
const levels = (column) =>
  within(screen.getByTestId(column))
    .getAllByTestId('meter-bar')
    .map((c) => Number(c.dataset.level));
const peak = (l, r) => ({ meteringMode: 0, host: { truePeakLeft: l, truePeakRight: r, left: l, right: r } });

describe('readings', () => {
  it.each([
    // payload source, meteringMode -> left, right
    [{ truePeakLeft: -3, truePeakRight: -4, rmsLeft: -10, rmsRight: -11 }, 0, -3, -4],
    [{ truePeakRight: -4 }, 0, -60, -4],
    [{ rmsLeft: -10, rmsRight: -11 }, 1, -10, -11],
    [{ rmsLeft: -10 }, undefined, -10, -60],
    [{ momentary: -23, momentaryHold: -20 }, 2, -23, -23],
    [{ rmsLeft: -12, rmsRight: -13 }, 2, -12, -13], // Momentary without a momentary key: RMS keys
  ])('%j in mode %s shows %s / %s', (src, mode, l, r) => {
    const reading = readingFor(src, mode);
    expect([reading.left, reading.right]).toEqual([l, r]);
  });
  it('holds rise only, clamped to the scale, from the true peaks in Peak mode', () => {
    let h = { left: -60, right: -60 };
    h = raiseHold(h, { left: -30, right: -70, truePeakLeft: -6, truePeakRight: 3 }, 0);
    expect(h).toEqual({ left: -6, right: 0 });
    expect(raiseHold(h, { left: -50, right: -50 }, 1)).toBe(h);
  });
  it('a bar of -24 dB is filled exactly to half height; -70 leaves it empty', () => {
    const canvas = document.createElement('canvas');
    drawMeterBar(canvas, -24, 30);
    const fills = canvas.getContext('2d').ops.filter((o) => o[0] === 'fillRect');
    expect(fills[1]).toEqual(['fillRect', 0, 70, 30, 70]);
    canvas.getContext('2d').ops.length = 0;
    drawMeterBar(canvas, -70, 30);
    const empty = canvas.getContext('2d').ops.filter((o) => o[0] === 'fillRect');
    expect(empty[1][4]).toBe(0);
  });
});

describe('VUMeter', () => {
  it('peak holds rise and a click sets them back to -∞', async () => {
    await mount();
    emit('meterUpdate', peak(-6, -12));
    emit('meterUpdate', peak(-20, -30));
    expect(levels('host-column')).toEqual([-20, -30]);
    expect(holds('host-column')).toEqual(['-6.0', '-12.0']);
    fireEvent.click(holds('host-column') && within(screen.getByTestId('host-column')).getAllByTestId('hold-reading')[0]);
    expect(holds('host-column')).toEqual(['-∞', '-∞']);
    expect(fake.calls).toEqual([]);
  });

  it('a bar draws again only when its own level changes', async () => {
    await mount();
    const [left, right] = within(screen.getByTestId('host-column')).getAllByTestId('meter-bar');
    const drawn = (c) => c.getContext('2d').ops.filter((o) => o[0] === 'fillRect').length;
    emit('meterUpdate', peak(-6, -12));
    const [l0, r0] = [drawn(left), drawn(right)];
    emit('meterUpdate', peak(-6, -12));
    expect([drawn(left), drawn(right)]).toEqual([l0, r0]);
    emit('meterUpdate', peak(-6, -18));
    expect(drawn(left)).toBe(l0);
    expect(drawn(right)).toBeGreaterThan(r0);
    expect(levels('host-column')).toEqual([-6, -18]);
  });

  it('in Momentary mode a click asks the native side once and keeps page holds', async () => {
    await mount();
    emit('meterUpdate', { meteringMode: 2, host: { momentary: -23, momentaryHold: -18 }, playlist: {} });
    const column = screen.getByTestId('host-column');
    expect(within(column).getByText('LKFS')).toBeTruthy();
    expect(within(column).getAllByTestId('hold-reading').map((e) => e.textContent)).toEqual(['-18.0']);
    expect(levels('playlist-column')).toEqual([-70]);
    fireEvent.click(within(column).getByTestId('hold-reading'));
    expect(fake.callsOf('metering_reset')).toEqual([['momentary']]);
    // "meteringReset" in Momentary mode leaves the page holds alone.
    emit('meteringReset', {});
    emit('meterUpdate', { meteringMode: 0, host: { truePeakLeft: -50, truePeakRight: -50 } });
    expect(holds('host-column')).toEqual(['-23.0', '-23.0']);
    emit('meteringReset', {});
    expect(holds('host-column')).toEqual(['-∞', '-∞']);
  });

  it('the mode button cycles Peak, RMS, Momentary, Peak and sends the index', async () => {
    await mount();
    const button = screen.getByRole('button', { name: 'meter display mode' });
    const seen = [button.textContent];
    for (let i = 0; i < 3; i++) {
      fireEvent.click(button);
      seen.push(button.textContent);
    }
    expect(seen).toEqual(['Peak', 'RMS', 'Momentary', 'Peak']);
    expect(fake.writesOf('METERING_MODE')).toEqual([0.5, 1, 0]);
    act(() => fake.setCombo('METERING_MODE', 1));
    expect(button.textContent).toBe('RMS');
  });
});

describe('GainFader', () => {
  async function mountFader() {
    render(<GainFader parameterId="HOST_GAIN" label="Host" defaultValue={0} active />);
    await settle();
    fake.reset();
    return {
      entry: screen.getByLabelText('Host gain'),
      slider: screen.getByRole('slider', { name: 'Host' }),
    };
  }
  const wheel = (el, deltaY, shiftKey = false) =>
    act(() => {
      el.dispatchEvent(new WheelEvent('wheel', { deltaY, shiftKey, bubbles: true, cancelable: true }));
    });

  it('entry: abc means -∞, 5 means 0.0, -6 means -6.0', async () => {
    const { entry } = await mountFader();
    for (const [text, shown, sent] of [
      ['abc', '-∞', 0],
      ['5', '0.0', 1],
      ['-6', '-6.0', 114 / 120],
    ]) {
      fireEvent.change(entry, { target: { value: text } });
      fireEvent.keyDown(entry, { key: 'Enter' });
      fireEvent.blur(entry);
      expect(entry.value).toBe(shown);
      expect(fake.writesOf('HOST_GAIN').at(-1)).toBeCloseTo(sent * 120 - 120, 9);
    }
  });

  it('wheel steps from -∞ and ignores horizontal swipes', async () => {
    const { entry, slider } = await mountFader();
    fireEvent.change(entry, { target: { value: '-inf' } });
    fireEvent.blur(entry);
    const root = slider.closest('.MuiSlider-root');
    const shown = [];
    for (let i = 0; i < 3; i++) {
      wheel(root, -100);
      shown.push(entry.value);
    }
    expect(shown).toEqual(['-110.0', '-100.0', '-90.0']);
    wheel(root, 0);
    expect(entry.value).toBe('-90.0');
    wheel(root, 100, true);
    expect(entry.value).toBe('-90.1');
    expect(fake.gestures).toEqual([]);
  });

  it('Ctrl-click jumps to the default without a drag; a drag brackets its changes', async () => {
    const { entry, slider } = await mountFader();
    act(() => fake.setSlider('HOST_GAIN', -30));
    expect(entry.value).toBe('-30.0');
    const root = slider.closest('.MuiSlider-root');
    fireEvent.mouseDown(root, { ctrlKey: true, button: 0 });
    expect(entry.value).toBe('0.0');
    expect(fake.writesOf('HOST_GAIN')).toEqual([0]);
    expect(fake.gestures).toEqual([]);
    root.getBoundingClientRect = () => ({ left: 0, right: 10, width: 10, top: 0, bottom: 100, height: 100, x: 0, y: 0 });
    fireEvent.mouseDown(root, { clientX: 5, clientY: 99.6, button: 0 }); // position 0.4: the dead zone
    fireEvent.mouseUp(document, { clientX: 5, clientY: 99.6 });
    expect(entry.value).toBe('-∞');
    expect(fake.writesOf('HOST_GAIN').at(-1)).toBe(-120);
    expect(fake.gestures.map((g) => g.eventType)).toEqual(['sliderDragStarted', 'sliderDragEnded']);
  });

  it('a right or middle press starts no gesture; every gesture that starts ends', async () => {
    const { slider } = await mountFader();
    const root = slider.closest('.MuiSlider-root');
    root.getBoundingClientRect = () => ({ left: 0, right: 10, width: 10, top: 0, bottom: 100, height: 100, x: 0, y: 0 });
    for (const button of [1, 2]) {
      fireEvent.mouseDown(root, { clientX: 5, clientY: 50, button });
      fireEvent.mouseUp(document, { clientX: 5, clientY: 50, button });
    }
    expect(fake.gestures).toEqual([]);
    fireEvent.mouseDown(root, { clientX: 5, clientY: 50, button: 0 });
    fireEvent.mouseUp(document, { clientX: 5, clientY: 50, button: 0 });
    expect(fake.gestures.map((g) => g.eventType)).toEqual(['sliderDragStarted', 'sliderDragEnded']);
  });
});
