import { fake, settle } from '../test/fakeNative';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/react';
import ResizeHandle from './ResizeHandle';

afterEach(cleanup);

describe('resize grip', () => {
  it('a quick drag ends at the pointer: the release sends the final size', async () => {
    const { container } = render(<ResizeHandle />);
    await settle();
    fake.reset();
    const grip = container.querySelector('#resizeHandle');
    const start = { width: window.innerWidth, height: window.innerHeight };
    fireEvent.pointerDown(grip, { clientX: 100, clientY: 100, pointerId: 1 });
    // Moves faster than frames: all but the first wait for a frame that never comes before the release.
    for (let i = 1; i <= 5; i++) fireEvent.pointerMove(grip, { clientX: 100 + 40 * i, clientY: 100 + 30 * i, pointerId: 1 });
    fireEvent.pointerUp(grip, { clientX: 300, clientY: 250, pointerId: 1 });
    await settle();
    const sizes = fake.callsOf('window_action').map((c) => c.slice(1));
    expect(sizes.at(-1)).toEqual([Math.max(392, start.width + 200), Math.max(610, start.height + 150)]);
  });
});
