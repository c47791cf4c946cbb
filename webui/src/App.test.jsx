import { emit, fake, settle } from './test/fakeNative';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import App from './App';

afterEach(cleanup);

describe('App', () => {
  it('says ready once, and shows an error notification as the error dialog', async () => {
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(200);
    render(<App />);
    await settle();
    expect(fake.callsOf('system_action')).toEqual([['ready']]);
    emit('errorNotification', { code: 3002, severity: 'critical', message: 'Failed', details: '', filePath: '/a/b/c.wav' });
    expect(screen.getByText('Error')).toBeTruthy();
    expect(screen.getByTestId('dialog-content').textContent).toBe('Failed\n\nFile: c.wav\nPath: /a/b/c.wav');
  });

  it('the header opens the licences dialog', async () => {
    render(<App />);
    await settle();
    fireEvent.click(screen.getByText('by Tarvenholt'));
    expect(screen.getByText('Frontend Dependencies')).toBeTruthy();
    expect(screen.getByText('Made with JUCE')).toBeTruthy();
    expect(screen.getByText('v3.0.0')).toBeTruthy();
    expect(screen.getAllByTestId('license-row').length).toBeGreaterThan(20);
  });
});
