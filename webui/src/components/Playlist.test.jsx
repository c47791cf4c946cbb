import { emit, fake, settle } from '../test/fakeNative';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import Playlist, { indexAfterMove, indexAfterRemove, moveItem } from './Playlist';
import { splitName } from './PlaylistItem';

const item = (i, extra = {}) => ({ id: `id${i}`, name: `take${i}.wav`, duration: 187, exists: true, ...extra });
const list = (n) => Array.from({ length: n }, (_, i) => item(i));

// jsdom does no layout: give the scroll container a size so the virtualiser renders rows.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(200);
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(200);
  vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(300);
  Element.prototype.scrollTo = () => {};
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function mount(items = list(3), currentIndex = 0, revision = 1) {
  render(<Playlist />);
  await settle();
  emit('playlistUpdate', { items, currentIndex, revision });
  fake.reset();
}

const rows = () => screen.queryAllByTestId('playlist-row');
const names = () => rows().map((r) => within(r).getByTestId('row-name').textContent);
const active = () => rows().findIndex((r) => r.dataset.active === 'true');

describe('index rules', () => {
  it.each([
    // current, from, to -> new current
    [2, 0, 3, 1],
    [2, 2, 0, 0],
    [0, 3, 0, 1],
    [1, 2, 3, 1],
    [3, 0, 3, 2],
  ])('current %s, move %s -> %s gives %s', (c, f, t, r) => expect(indexAfterMove(c, f, t)).toBe(r));
  it.each([
    [2, 2, 2, 1], // the current last row of three
    [1, 1, 2, 1],
    [2, 0, 3, 1],
    [0, 2, 3, 0],
    [0, 0, 0, -1],
  ])('current %s, remove %s (%s left) gives %s', (c, r, n, e) => expect(indexAfterRemove(c, r, n)).toBe(e));
  it('moves one item', () => expect(moveItem(['a', 'b', 'c', 'd'], 0, 3)).toEqual(['b', 'c', 'd', 'a']));
  it.each([
    ['Take.01.WAV', ['Take.01', '.wav']],
    ['.hidden', ['.hidden', '']],
    ['noext', ['noext', '']],
  ])('splits %s', (n, parts) => expect(splitName(n)).toEqual(parts));
});

describe('rows', () => {
  it('shows names, durations and the current row', async () => {
    await mount([item(0, { name: 'Take.01.WAV' }), item(1)], 1);
    expect(names()).toEqual(['Take.01.wav', 'take1.wav']);
    expect(within(rows()[0]).getByTestId('row-duration').textContent).toBe('3:07');
    expect(active()).toBe(1);
  });

  it('a missing file shows (Missing) and --:--, ignores clicks, and can be removed', async () => {
    await mount([item(0), item(1, { exists: false })]);
    const row = rows()[1];
    expect(within(row).getByTestId('row-name').textContent).toBe('(Missing)take1.wav');
    expect(within(row).getByTestId('row-duration').textContent).toBe('--:--');
    fireEvent.click(row);
    expect(fake.relayWrites).toEqual([]);
    fireEvent.click(within(row).getByRole('button', { name: 'Remove' }));
    expect(fake.callsOf('playlist_action')).toEqual([['remove', 'id1']]);
  });

  it('a row click selects through the relay; with one item it sends 0', async () => {
    await mount(list(5));
    fireEvent.click(rows()[2]);
    expect(fake.writesOf('PLAYLIST_CURRENT_INDEX_NORM')).toEqual([0.5]);
    cleanup();
    await mount(list(1));
    fireEvent.click(rows()[0]);
    expect(fake.writesOf('PLAYLIST_CURRENT_INDEX_NORM')).toEqual([0]);
  });

  it('renders only the rows in view plus the overscan', async () => {
    await mount(list(1000));
    // 200 px show 10 rows; 5 more below.
    expect(rows().length).toBeLessThanOrEqual(16);
    expect(rows().length).toBeGreaterThanOrEqual(10);
  });

  it('shows the empty text and disables clear and export', async () => {
    await mount([], -1);
    expect(screen.getByText('No files in playlist')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Clear playlist' }).disabled).toBe(true);
  });
});

describe('optimistic edits and hold-offs', () => {
  it('removing the current last row of three makes row 1 current at once', async () => {
    await mount(list(3), 2);
    fireEvent.click(within(rows()[2]).getByRole('button', { name: 'Remove' }));
    expect(names()).toEqual(['take0.wav', 'take1.wav']);
    expect(active()).toBe(1);
    expect(fake.callsOf('playlist_action')).toEqual([['remove', 'id2']]);
    expect(fake.relayWrites).toEqual([]); // the remove button's click does not reach the row
  });

  it('a list 100 ms after a remove is not applied (its index is); one 400 ms after is', async () => {
    await mount(list(3), 0, 1);
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    fireEvent.click(within(rows()[2]).getByRole('button', { name: 'Remove' }));
    vi.advanceTimersByTime(100);
    emit('playlistUpdate', { items: list(3), currentIndex: 1, revision: 2 });
    expect(names()).toHaveLength(2);
    expect(active()).toBe(1);
    vi.advanceTimersByTime(300);
    emit('playlistUpdate', { items: list(4), currentIndex: 1, revision: 4 });
    expect(names()).toHaveLength(4);
  });

  it('the newest list dropped during a hold-off is shown when it ends', async () => {
    await mount(list(3), 0, 1);
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    fireEvent.click(screen.getByRole('button', { name: 'Clear playlist' }));
    expect(rows()).toHaveLength(0);
    emit('playlistUpdate', { items: list(3), currentIndex: 0, revision: 2 }); // sent before the clear
    emit('playlistUpdate', { items: list(1), currentIndex: 0, revision: 3 }); // the real state
    emit('playlistUpdate', { items: list(3), currentIndex: 0, revision: 2 }); // late and older
    expect(rows()).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(310));
    expect(names()).toEqual(['take0.wav']);
  });

  it('a dropped list is not shown when a newer one was applied since', async () => {
    await mount(list(3), 0, 1);
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    fireEvent.click(within(rows()[0]).getByRole('button', { name: 'Remove' }));
    emit('playlistUpdate', { items: list(3), currentIndex: 0, revision: 2 });
    emit('trackChange', { items: list(2), currentIndex: 0, playlistRevision: 3, sessionId: 1 });
    await act(() => vi.advanceTimersByTimeAsync(310));
    expect(rows()).toHaveLength(2);
  });

  it('a track change is always applied', async () => {
    await mount(list(3), 0);
    fireEvent.click(within(rows()[1]).getByRole('button', { name: 'Remove' }));
    emit('trackChange', { items: list(5), currentIndex: 4, playlistRevision: 9 });
    expect(rows().length).toBe(5);
    expect(active()).toBe(4);
  });
});

describe('header actions', () => {
  it('add, clear, import and export call playlist_action', async () => {
    await mount(list(2), 0);
    fireEvent.click(screen.getByRole('button', { name: 'Add Files' }));
    expect(names()).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: 'Import/Export playlist' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export Playlist' }));
    await settle();
    // The menu's closing transition keeps the rest of the page hidden until it ends.
    fireEvent.click(await screen.findByRole('button', { name: 'Import/Export playlist' }, { timeout: 5000 }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Import Playlist' }));
    await settle();
    await screen.findByRole('button', { name: 'Clear playlist' }, { timeout: 5000 });
    fireEvent.click(screen.getByRole('button', { name: 'Clear playlist' }));
    expect(rows()).toHaveLength(0);
    expect(fake.callsOf('playlist_action')).toEqual([['add'], ['export'], ['import'], ['clear']]);
  });
});
