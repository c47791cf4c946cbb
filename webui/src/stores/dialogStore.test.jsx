import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import GlobalDialog from '../components/GlobalDialog';
import { dialogForError } from '../utils/errorNotification';
import { showDialog, showErrorDialog, useDialogStore } from './dialogStore';

afterEach(() => {
  cleanup();
  act(() => useDialogStore.setState({ isOpen: false, options: null, resolve: null }));
});

describe('dialog store', () => {
  it('settles with the closing value and clears itself', async () => {
    const p = showDialog({ title: 'T' });
    expect(useDialogStore.getState().isOpen).toBe(true);
    useDialogStore.getState().handleClose('Yes');
    await expect(p).resolves.toBe('Yes');
    expect(useDialogStore.getState()).toMatchObject({ isOpen: false, options: null, resolve: null });
  });

  it('a second dialog replaces the first, whose promise never settles', async () => {
    let first = 'pending';
    showDialog({ title: 'one' }).then((v) => (first = v));
    const second = showDialog({ title: 'two' });
    expect(useDialogStore.getState().options.title).toBe('two');
    useDialogStore.getState().handleClose(null);
    await expect(second).resolves.toBeNull();
    await Promise.resolve();
    expect(first).toBe('pending');
  });
});

describe('error notification to dialog', () => {
  it.each([
    [{ severity: 'critical', message: 'M' }, 'error', 'M', ''],
    [{ severity: 'Warning', message: 'M' }, 'warning', 'M', ''],
    [{ severity: 'INFO', message: 'M' }, 'info', 'M', ''],
    [{ severity: 'odd' }, 'error', 'An error occurred', ''],
    [{}, 'error', 'An error occurred', ''],
    [{ message: 'Failed', details: '', filePath: '/a/b/c.wav' }, 'error', 'Failed', 'File: c.wav\nPath: /a/b/c.wav'],
    [{ message: 'F', details: 'D', filePath: 'C:\\x\\y.wav' }, 'error', 'F', 'D\nFile: y.wav\nPath: C:\\x\\y.wav'],
    [{ message: 'F', filePath: '/dir/' }, 'error', 'F', 'File: /dir/\nPath: /dir/'],
  ])('%j', (payload, kind, message, details) => {
    expect(dialogForError(payload)).toEqual({ kind, message, details });
  });

  it('the error dialog shows the message, a blank line and the details', () => {
    render(<GlobalDialog />);
    act(() => {
      showErrorDialog('Failed', 'File: c.wav\nPath: /a/b/c.wav');
    });
    expect(screen.getByText('Error')).toBeTruthy();
    expect(screen.getByTestId('dialog-content').textContent).toBe('Failed\n\nFile: c.wav\nPath: /a/b/c.wav');
    expect(screen.getByRole('button', { name: 'OK' })).toBeTruthy();
  });
});

describe('GlobalDialog', () => {
  it('validates its input before closing with the text', async () => {
    render(<GlobalDialog />);
    let result;
    act(() => {
      showDialog({
        title: 'Name',
        input: { label: 'Name', required: true, validate: (v) => (v === 'bad' ? 'nope' : v === 'boom' ? boom() : undefined) },
        primaryButton: { text: 'Save' },
        secondaryButton: { text: 'Cancel' },
      }).then((v) => (result = v));
    });
    const field = screen.getByRole('textbox');
    const save = screen.getByRole('button', { name: 'Save' });
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByText('入力は必須です')).toBeTruthy();
    fireEvent.change(field, { target: { value: 'bad' } });
    fireEvent.click(save);
    expect(screen.getByText('nope')).toBeTruthy();
    fireEvent.change(field, { target: { value: 'boom' } });
    fireEvent.click(save);
    expect(screen.getByText('無効な入力です')).toBeTruthy();
    fireEvent.change(field, { target: { value: 'good' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(async () => {});
    expect(result).toBe('good');
  });

  it('buttons close with their text; Escape with null', async () => {
    render(<GlobalDialog />);
    let result = 'unset';
    act(() => {
      showDialog({ title: 'Q', content: 'Sure?', secondaryButton: { text: 'No' }, primaryButton: { text: 'Yes' } }).then(
        (v) => (result = v),
      );
    });
    fireEvent.click(screen.getByRole('button', { name: 'No' }));
    await act(async () => {});
    expect(result).toBe('No');
    act(() => {
      showDialog({ title: 'Q' }).then((v) => (result = v));
    });
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await act(async () => {});
    expect(result).toBeNull();
  });
});

function boom() {
  throw new Error('x');
}
