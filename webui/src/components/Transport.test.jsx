import { emit, fake, settle } from '../test/fakeNative';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import Transport from './Transport';

const items = (n, duration = 100) =>
  Array.from({ length: n }, (_, i) => ({ id: `id${i}`, name: `take${i}.wav`, duration, exists: true }));

async function mount({ count = 3, duration = 100, index = 0, sessionId = 5 } = {}) {
  render(<Transport />);
  await settle();
  emit('trackChange', {
    items: items(count, duration),
    currentIndex: index,
    sessionId,
    isPlaying: false,
    position: 0,
    loopStart: 0,
    loopEnd: duration,
    loopEnabled: false,
  });
  fake.reset();
}

const time = () => screen.getByTestId('time').textContent;
const seekBar = () => screen.getByRole('slider', { name: 'Seek' });

// Drags the seek bar to `seconds` and lets go.
function dragTo(seconds, duration = 100) {
  const bar = seekBar().closest('.MuiSlider-root');
  bar.getBoundingClientRect = () => ({ left: 0, right: 1000, width: 1000, top: 0, bottom: 10, height: 10, x: 0, y: 0 });
  const x = (seconds / duration) * 1000;
  fireEvent.mouseDown(bar, { clientX: x, clientY: 5, button: 0 });
  fireEvent.mouseMove(document, { clientX: x, clientY: 5, buttons: 1 });
  fireEvent.mouseUp(document, { clientX: x, clientY: 5 });
}

beforeEach(() => {
  act(() => fake.setToggle('HOST_SYNC_ENABLED', false));
  act(() => fake.setToggle('HOST_SYNC_CAPABLE', true));
  act(() => fake.setToggle('TRANSPORT_PLAYING', false));
  act(() => fake.setToggle('TRANSPORT_LOOP_ENABLED', false));
});
afterEach(cleanup);

describe('pending seek', () => {
  it('holds the seek target against older reports until one comes near it', async () => {
    await mount();
    dragTo(42);
    expect(fake.writesOf('TRANSPORT_SEEK_NORM')).toHaveLength(1);
    expect(fake.writesOf('TRANSPORT_SEEK_NORM')[0]).toBeCloseTo(0.42, 12);
    expect(time()).toBe('00:42/01:40');
    emit('transportPositionUpdate', { position: 10.3, isPlaying: true, sessionId: 5 });
    expect(time()).toBe('00:42/01:40');
    emit('transportPositionUpdate', { position: 42.03, isPlaying: true, sessionId: 5 });
    expect(time()).toBe('00:42/01:40');
    // The wait is over: later reports are shown.
    emit('transportPositionUpdate', { position: 50, isPlaying: true, sessionId: 5 });
    expect(time()).toBe('00:50/01:40');
  });

  it('waits for the position the snapped seek value means on long files', async () => {
    // 4000 s: a seek to 1234 s is sent as 0.3085, which is 1234.0 s; 1234/4000 itself is 0.3085 too,
    // but 1237 s (0.30925) snaps to 0.3093, i.e. 1237.2 s.
    await mount({ duration: 4000 });
    dragTo(1237, 4000);
    expect(fake.writesOf('TRANSPORT_SEEK_NORM')[0]).toBeCloseTo(0.3093, 10);
    emit('transportPositionUpdate', { position: 1237.2, sessionId: 5 });
    emit('transportPositionUpdate', { position: 1240, sessionId: 5 });
    expect(time()).toBe('20:40/66:40');
  });

  it('a track change ends the wait', async () => {
    await mount();
    dragTo(42);
    emit('trackChange', { items: items(3), currentIndex: 1, sessionId: 6 });
    emit('transportPositionUpdate', { position: 3, sessionId: 6 });
    expect(time()).toBe('00:03/01:40');
  });
});

describe('session ids', () => {
  it('drops reports of an earlier file and applies those without an id', async () => {
    await mount({ sessionId: 5 });
    emit('transportPositionUpdate', { position: 30, sessionId: 4 });
    expect(time()).toBe('00:00/01:40');
    emit('transportPositionUpdate', { position: 31 });
    expect(time()).toBe('00:31/01:40');
    emit('transportUpdate', { position: 12, isPlaying: true, loopEnabled: true, loopStart: 1, loopEnd: 2, sessionId: 4 });
    expect(screen.queryByTestId('loop-text')).toBeNull();
  });

  it('a track change without transport keys keeps play and loop state; with only isPlaying resets the position', async () => {
    await mount();
    emit('transportUpdate', { isPlaying: true, position: 20, loopStart: 5, loopEnd: 9, loopEnabled: true });
    emit('trackChange', { items: items(3), currentIndex: 1, sessionId: 7 });
    expect(screen.getByRole('button', { name: 'Pause' })).toBeTruthy();
    expect(screen.getByTestId('loop-text').textContent).toContain('00:05');
    emit('trackChange', { items: items(3), currentIndex: 2, sessionId: 8, isPlaying: true });
    expect(time()).toBe('00:00/01:40');
  });
});

describe('buttons', () => {
  it.each([
    [3, 0, 'Previous', 0],
    [3, 2, 'Next', 1],
    [3, 1, 'Previous', 0],
    [3, 1, 'Next', 1],
    [1, 0, 'Previous', 0],
    [1, 0, 'Next', 0],
  ])('%s items, current %s: %s sends %s', async (count, index, name, norm) => {
    await mount({ count, index });
    fireEvent.click(screen.getByRole('button', { name }));
    expect(fake.writesOf('PLAYLIST_CURRENT_INDEX_NORM')).toEqual([norm]);
  });

  it('Play, Loop and the loop tools send through the relays', async () => {
    await mount({ duration: 100 });
    emit('transportUpdate', { position: 30, loopEnabled: true, loopStart: 10, loopEnd: 20 });
    fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    expect(fake.writesOf('TRANSPORT_PLAYING')).toEqual([true]);
    fireEvent.click(screen.getByRole('button', { name: 'Loop' }));
    expect(fake.writesOf('TRANSPORT_LOOP_ENABLED')).toEqual([true]);
    fireEvent.click(screen.getByRole('button', { name: 'Jump to In' }));
    expect(fake.writesOf('TRANSPORT_SEEK_NORM')).toEqual([0.1]);
    // Mark In after the loop end: the start goes past the end, as asked.
    fireEvent.click(screen.getByRole('button', { name: 'In' }));
    expect(fake.writesOf('LOOP_START_NORM')).toEqual([0.3]);
    expect(fake.writesOf('LOOP_END_NORM')).toEqual([0.2]);
    fireEvent.click(screen.getByRole('button', { name: 'Out' }));
    expect(fake.writesOf('LOOP_END_NORM')).toEqual([0.2, 0.3]);
  });

  it('while synced only Previous, Next and the loop range editor send', async () => {
    await mount();
    emit('transportUpdate', { position: 30, loopEnabled: true, loopStart: 10, loopEnd: 20 });
    act(() => fake.setToggle('HOST_SYNC_ENABLED', true));
    emit('transportPositionUpdate', { position: 31 }); // re-renders with the new relay value
    for (const name of ['Play', 'Loop', 'Jump to In', 'In', 'Out']) fireEvent.click(screen.getByRole('button', { name }));
    dragTo(42);
    expect(fake.relayWrites).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    fireEvent.click(screen.getByTestId('loop-text'));
    fireEvent.keyDown(screen.getByLabelText('Loop In (mm:ss or sec)'), { key: 'Enter' });
    expect(fake.writesOf('PLAYLIST_CURRENT_INDEX_NORM')).toEqual([0.5]);
    expect(fake.writesOf('LOOP_START_NORM')).toEqual([0.1]);
    expect(fake.writesOf('LOOP_END_NORM')).toEqual([0.2]);
  });

  it('Sync to Host toggles only when capable', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Sync to Host' }));
    expect(fake.writesOf('HOST_SYNC_ENABLED')).toEqual([true]);
    act(() => fake.setToggle('HOST_SYNC_CAPABLE', false));
    expect(screen.getByRole('button', { name: 'Sync to Host' }).disabled).toBe(true);
  });
});

describe('loop range editor', () => {
  async function openEditor() {
    await mount({ duration: 200 });
    emit('transportUpdate', { position: 0, loopEnabled: true, loopStart: 10, loopEnd: 20 });
    fireEvent.click(screen.getByTestId('loop-text'));
    return {
      inField: screen.getByLabelText('Loop In (mm:ss or sec)'),
      outField: screen.getByLabelText('Loop Out (mm:ss or sec)'),
    };
  }

  it('opens with the range, focuses In, and commits on Enter', async () => {
    const { inField, outField } = await openEditor();
    expect(inField.value).toBe('00:10');
    expect(outField.value).toBe('00:20');
    expect(document.activeElement).toBe(inField);
    expect(inField.classList.contains('block-host-shortcuts')).toBe(true);
    fireEvent.change(inField, { target: { value: '1:75' } });
    fireEvent.change(outField, { target: { value: 'letters' } });
    fireEvent.keyDown(outField, { key: 'Enter' });
    expect(fake.writesOf('LOOP_START_NORM')).toEqual([135 / 200]);
    expect(fake.writesOf('LOOP_END_NORM')).toEqual([135 / 200]); // 20 s kept, then raised to the start
  });

  it('Escape closes without sending; Reset sends the whole file', async () => {
    const { inField } = await openEditor();
    fireEvent.change(inField, { target: { value: '0:30' } });
    fireEvent.keyDown(inField, { key: 'Escape' });
    expect(fake.relayWrites).toEqual([]);
    fireEvent.click(screen.getByTestId('loop-text'));
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    expect(fake.writesOf('LOOP_START_NORM')).toEqual([0]);
    expect(fake.writesOf('LOOP_END_NORM')).toEqual([1]);
  });

  it('leaving the Out field commits after 10 ms', async () => {
    const { outField } = await openEditor();
    fireEvent.change(outField, { target: { value: '0:40' } });
    fireEvent.blur(outField);
    expect(fake.relayWrites).toEqual([]);
    await settle(20);
    expect(fake.writesOf('LOOP_END_NORM')).toEqual([0.2]);
    expect(fake.writesOf('LOOP_START_NORM')).toEqual([0.05]);
  });
});
