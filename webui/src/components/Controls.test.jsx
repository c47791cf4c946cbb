import { fake, settle } from '../test/fakeNative';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import Controls from './Controls';
import SourceSelector from './SourceSelector';

beforeEach(() => {
  act(() => fake.setSlider('LPF_FREQ', 1000));
  act(() => fake.setToggle('LPF_ENABLED', false));
  act(() => fake.setCombo('SOURCE_SELECT', 0));
});
afterEach(cleanup);

describe('low-pass panel', () => {
  async function mount() {
    render(<Controls />);
    await settle();
    fake.reset();
    const entry = screen.getByLabelText('Low pass frequency');
    const slider = screen.getByRole('slider', { name: 'Low pass cut-off' }).closest('.MuiSlider-root');
    return { entry, slider };
  }
  const commit = (entry, text) => {
    fireEvent.focus(entry);
    fireEvent.change(entry, { target: { value: text } });
    fireEvent.blur(entry);
  };
  const lastSent = () => fake.writesOf('LPF_FREQ').at(-1);

  it.each([
    ['1.5k', '1.5k', 1500],
    ['1.5khz', '1.5k', 1500],
    ['1500hz', '1.5k', 1500],
    ['50000', '20.0k', 20000],
    ['5', '20', 20],
  ])('entry %s shows %s and sends %s Hz', async (text, shown, hz) => {
    const { entry } = await mount();
    commit(entry, text);
    expect(entry.value).toBe(shown);
    expect(lastSent()).toBeCloseTo(hz, 1);
  });

  it('k alone and abc change nothing; focus shows whole Hz', async () => {
    const { entry } = await mount();
    act(() => fake.setSlider('LPF_FREQ', 1234.56));
    fireEvent.focus(entry);
    expect(entry.value).toBe('1235');
    fireEvent.blur(entry); // leaving commits the shown 1235 Hz
    fake.reset();
    commit(entry, 'k');
    commit(entry, 'abc');
    expect(entry.value).toBe('1.2k');
    expect(fake.relayWrites).toEqual([]);
  });

  it('Ctrl-click sets 120 Hz without a drag; the wheel steps and ignores horizontal swipes', async () => {
    const { entry, slider } = await mount();
    fireEvent.mouseDown(slider, { ctrlKey: true, button: 0, clientX: 1 });
    expect(entry.value).toBe('120');
    expect(fake.gestures).toEqual([]);
    const wheel = (deltaY, shiftKey = false) =>
      act(() => slider.dispatchEvent(new WheelEvent('wheel', { deltaY, shiftKey, bubbles: true, cancelable: true })));
    wheel(-1);
    expect(entry.value).toBe('130');
    wheel(0);
    expect(entry.value).toBe('130');
    wheel(1, true);
    expect(entry.value).toBe('129');
  });

  it('a right or middle press on the cut-off slider starts no gesture', async () => {
    const { slider } = await mount();
    slider.getBoundingClientRect = () => ({ left: 0, right: 100, width: 100, top: 0, bottom: 10, height: 10, x: 0, y: 0 });
    for (const button of [1, 2]) {
      fireEvent.mouseDown(slider, { clientX: 50, clientY: 5, button });
      fireEvent.mouseUp(document, { clientX: 50, clientY: 5, button });
    }
    expect(fake.gestures).toEqual([]);
    fireEvent.mouseDown(slider, { clientX: 50, clientY: 5, button: 0 });
    fireEvent.mouseUp(document, { clientX: 50, clientY: 5, button: 0 });
    expect(fake.gestures.map((g) => g.eventType)).toEqual(['sliderDragStarted', 'sliderDragEnded']);
  });

  it('the switch sends its state; native changes move it', async () => {
    await mount();
    const sw = screen.getByRole('switch');
    fireEvent.click(sw);
    expect(fake.writesOf('LPF_ENABLED')).toEqual([true]);
    act(() => fake.setToggle('LPF_ENABLED', false));
    expect(sw.checked).toBe(false);
  });
});

describe('source switch', () => {
  it('flips on click and follows the relay from the native side', async () => {
    render(<SourceSelector />);
    await settle();
    fake.reset();
    const button = screen.getByRole('button', { name: 'Toggle audio source' });
    expect(screen.getByRole('img').getAttribute('alt')).toBe('Source A (HOST)');
    fireEvent.click(button);
    expect(screen.getByRole('img').getAttribute('alt')).toBe('Source B (PLAYLIST)');
    expect(fake.writesOf('SOURCE_SELECT')).toEqual([1]);
    act(() => fake.setCombo('SOURCE_SELECT', 0));
    expect(button.dataset.source).toBe('host');
    act(() => fake.setCombo('SOURCE_SELECT', 1));
    expect(button.dataset.source).toBe('playlist');
  });
});
