import { useEffect, useLayoutEffect, useState } from 'react';
import Box from '@mui/material/Box';
import CssBaseline from '@mui/material/CssBaseline';
import GlobalStyles from '@mui/material/GlobalStyles';
import Paper from '@mui/material/Paper';
import Typography from '@mui/material/Typography';
import { ThemeProvider } from '@mui/material/styles';
import { juceBridge } from './bridge/JuceBridgeManager.js';
import Controls from './components/Controls';
import GlobalDialog from './components/GlobalDialog';
import LicenseDialog from './components/LicenseDialog';
import Playlist from './components/Playlist';
import ResizeHandle from './components/ResizeHandle';
import SourceSelector from './components/SourceSelector';
import Transport from './components/Transport';
import VUMeter from './components/VUMeter';
import { useBridgeEvent } from './hooks/useBridgeEvent';
import { useHostShortcutForwarding } from './hooks/useHostShortcutForwarding';
import { useOutsideDropRefusal } from './hooks/useOutsideDropRefusal';
import { darkTheme } from './theme/darkTheme';
import { showErrorNotification } from './utils/errorNotification';

const EDITABLE = 'input, textarea, select, [contenteditable="true"]';
const within = (target, selector) =>
  Boolean(target && typeof target.closest === 'function' && target.closest(selector));
const isLoopbackHost = () => ['localhost', '127.0.0.1', '[::1]', '::1'].includes(window.location.hostname);

const selectionStyles = (
  <GlobalStyles
    styles={{
      'html, body, #root': { userSelect: 'none', WebkitUserSelect: 'none' },
      'input, textarea, select, [contenteditable="true"], .allow-selection': {
        userSelect: 'text',
        WebkitUserSelect: 'text',
        cursor: 'auto',
      },
    }}
  />
);

/**
 * whenShown: a promise that settles when the page is shown for a native side to speak to (none:
 * at once). onReady: called once that side has answered "ready" (it sends the state before it
 * answers) and the page has rendered what it sent.
 */
export default function App({ onReady, whenShown } = {}) {
  const [licensesOpen, setLicensesOpen] = useState(false);
  const [answered, setAnswered] = useState(false);
  useHostShortcutForwarding();
  useOutsideDropRefusal();

  useEffect(() => {
    let gone = false;
    juceBridge.whenReady(async () => {
      await whenShown;
      if (gone) return;
      await juceBridge.callNative('system_action', 'ready');
      if (!gone) setAnswered(true);
    });
    return () => {
      gone = true;
    };
  }, [whenShown]);

  // Once the state sent before the answer is committed.
  useLayoutEffect(() => {
    if (answered) onReady?.();
  }, [answered, onReady]);

  useEffect(() => {
    const onContextMenu = (e) => {
      if (isLoopbackHost()) return;
      if (within(e.target, `${EDITABLE}, .allow-contextmenu`)) return;
      e.preventDefault();
    };
    const onSelectStart = (e) => {
      if (within(e.target, `${EDITABLE}, .allow-selection`)) return;
      e.preventDefault();
    };
    window.addEventListener('contextmenu', onContextMenu, true);
    document.addEventListener('selectstart', onSelectStart, true);
    return () => {
      window.removeEventListener('contextmenu', onContextMenu, true);
      document.removeEventListener('selectstart', onSelectStart, true);
    };
  }, []);

  useBridgeEvent('errorNotification', (p) => {
    showErrorNotification(p);
  });

  const openLicenses = () => setLicensesOpen(true);

  return (
    <ThemeProvider theme={darkTheme}>
      <CssBaseline />
      {selectionStyles}
      <Box
        sx={{
          height: '100vh',
          display: 'flex',
          flexDirection: 'column',
          px: 2,
          pb: 2,
          pt: 0,
          overflow: 'hidden',
        }}
      >
        <Box sx={{ display: 'flex', alignItems: 'baseline', px: 1, py: 0.5, flexShrink: 0 }}>
          <Typography
            variant="body2"
            color="primary"
            title="Licenses"
            onClick={openLicenses}
            sx={{ flex: 1, fontWeight: 600, cursor: 'pointer' }}
          >
            Quillotron
          </Typography>
          <Typography
            variant="caption"
            color="text.secondary"
            title="Licenses"
            onClick={openLicenses}
            sx={{ cursor: 'pointer' }}
          >
            by Tarvenholt
          </Typography>
        </Box>
        <Paper
          elevation={2}
          sx={{ p: 1, mb: 2, flex: '1 1 0', minHeight: 0, display: 'flex', flexDirection: 'column' }}
        >
          <Box sx={{ flex: 1, minHeight: 60, overflow: 'hidden', display: 'flex', flexDirection: 'column' }}>
            <Playlist />
          </Box>
          <Transport />
        </Paper>
        <SourceSelector />
        <Box sx={{ width: '100%', maxWidth: 500, mx: 'auto', flexShrink: 0 }}>
          <VUMeter />
          <Controls />
        </Box>
      </Box>
      <ResizeHandle />
      <GlobalDialog />
      <LicenseDialog open={licensesOpen} onClose={() => setLicensesOpen(false)} />
    </ThemeProvider>
  );
}
