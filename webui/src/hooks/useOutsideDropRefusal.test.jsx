import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { useOutsideDropRefusal } from './useOutsideDropRefusal';

function Page() {
  useOutsideDropRefusal();
  return <div data-testid="page">page</div>;
}

afterEach(cleanup);

// jsdom has no DataTransfer: the parts of it a drag event carries here.
function dragEvent(type) {
  const event = new Event(type, { bubbles: true, cancelable: true });
  event.dataTransfer = { dropEffect: 'copy', types: ['Files'] };
  return event;
}

describe('outside drops', () => {
  it('shows outside data as not accepted and lets a drop do nothing', () => {
    const { getByTestId } = render(<Page />);
    const page = getByTestId('page');
    let reachedThePage = false;
    page.addEventListener('drop', () => {
      reachedThePage = true;
    });
    for (const type of ['dragenter', 'dragover']) {
      const event = dragEvent(type);
      page.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
      expect(event.dataTransfer.dropEffect).toBe('none');
    }
    const drop = dragEvent('drop');
    page.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    expect(reachedThePage).toBe(false);
  });
});
