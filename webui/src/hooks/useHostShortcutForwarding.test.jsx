import { fake, settle } from '../test/fakeNative';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { useHostShortcutForwarding } from './useHostShortcutForwarding';

function Page() {
  useHostShortcutForwarding();
  return (
    <div>
      <input data-testid="plain" />
      <div className="block-host-shortcuts">
        <input data-testid="blocked" />
      </div>
      <button data-testid="button">b</button>
    </div>
  );
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function mount() {
  const view = render(<Page />);
  await settle();
  fake.reset();
  return view;
}
const forwarded = () => fake.callsOf('system_action').filter((p) => p[0] === 'forward_key_event').map((p) => p[1]);
function key(target, type, code, init = {}) {
  const e = new KeyboardEvent(type, { code, key: code.replace('Key', '').toLowerCase(), bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(e);
  return e;
}

describe('key forwarding', () => {
  it('forwards and cancels key events with the full payload', async () => {
    await mount();
    const e = key(document.body, 'keydown', 'Space', { key: ' ', keyCode: 32, ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    expect(forwarded()).toEqual([
      { type: 'keydown', key: ' ', code: 'Space', keyCode: 32, repeat: false, altKey: false, ctrlKey: true, shiftKey: false, metaKey: false },
    ]);
  });

  it('leaves keys typed in block-host-shortcuts fields and during composition alone', async () => {
    const { getByTestId } = await mount();
    const e = key(getByTestId('blocked'), 'keydown', 'Digit1');
    expect(e.defaultPrevented).toBe(false);
    key(document.body, 'keydown', 'KeyA', { isComposing: true });
    expect(forwarded()).toEqual([]);
  });

  it('typing in a plain field is forwarded, the field loses the focus', async () => {
    const { getByTestId } = await mount();
    const field = getByTestId('plain');
    field.focus();
    const e = key(field, 'keydown', 'KeyQ');
    expect(e.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(document.body);
    expect(forwarded()).toHaveLength(1);
  });

  it('within 200 ms the same key passes to the page unless it is a repeat', async () => {
    await mount();
    let now = 1000;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    key(document.body, 'keydown', 'KeyS');
    now += 50;
    const repeat = key(document.body, 'keydown', 'KeyS', { repeat: true });
    now += 50;
    const second = key(document.body, 'keydown', 'KeyS');
    key(document.body, 'keyup', 'KeyS');
    now += 250;
    const later = key(document.body, 'keydown', 'KeyS');
    expect(repeat.defaultPrevented).toBe(true);
    expect(second.defaultPrevented).toBe(false);
    expect(later.defaultPrevented).toBe(true);
    expect(forwarded().map((p) => `${p.type}${p.repeat ? '*' : ''}`)).toEqual(['keydown', 'keydown*', 'keyup', 'keydown']);
  });

  it('stops after unmount', async () => {
    const view = await mount();
    view.unmount();
    const e = key(document.body, 'keydown', 'KeyZ');
    expect(e.defaultPrevented).toBe(false);
    expect(forwarded()).toEqual([]);
  });
});
