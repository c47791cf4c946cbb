import { createTheme } from '@mui/material/styles';

export const MONO_FONT = '"Red Hat Mono", monospace';

export const darkTheme = createTheme({
  palette: {
    mode: 'dark',
    primary: { main: '#4fc3f7', light: '#8bf6ff', dark: '#0093c4' },
    secondary: { main: '#ffab00' },
    background: { default: '#606F77', paper: '#252525' },
    text: { primary: '#e0e0e0', secondary: '#a0a0a0' },
  },
  typography: {
    fontFamily: [
      '"Jost"',
      '-apple-system',
      'BlinkMacSystemFont',
      '"Segoe UI"',
      'Roboto',
      '"Helvetica Neue"',
      'Arial',
      'sans-serif',
    ].join(','),
    h6: { fontSize: '1.1rem', fontWeight: 500 },
    button: { textTransform: 'none', fontWeight: 500 },
  },
  shape: { borderRadius: 8 },
  spacing: 8,
  components: {
    MuiButton: { styleOverrides: { root: { textTransform: 'none', fontWeight: 500 } } },
    MuiPaper: { styleOverrides: { root: { backgroundImage: 'none' } } },
    MuiSlider: {
      styleOverrides: {
        root: { height: 4 },
        thumb: {
          width: 16,
          height: 16,
          '&:hover, &.Mui-focusVisible': { boxShadow: '0px 0px 0px 8px rgba(79, 195, 247, 0.16)' },
        },
        rail: { opacity: 0.3 },
      },
    },
  },
});
