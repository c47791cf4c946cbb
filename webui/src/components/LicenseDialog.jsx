import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import Divider from '@mui/material/Divider';
import Link from '@mui/material/Link';
import Paper from '@mui/material/Paper';
import Table from '@mui/material/Table';
import TableBody from '@mui/material/TableBody';
import TableCell from '@mui/material/TableCell';
import TableContainer from '@mui/material/TableContainer';
import TableHead from '@mui/material/TableHead';
import TableRow from '@mui/material/TableRow';
import Typography from '@mui/material/Typography';
import { openUrl } from '../bridge/JuceBridgeManager.js';
import licensesRaw from 'virtual:licenses';
import { mapToRows } from '../utils/licenses';
import { DISPLAY_VERSION } from '../version';

export const MAKER_URL = 'https://tarvenholt.com/';
const EMPTY_TEXT = 'ライセンス情報は未生成です。ビルド時に自動生成されます。';

// Cells wrap anywhere, so that the four columns read at the window's smallest width.
const cellSx = { fontSize: '0.72rem', lineHeight: 1.2, py: 0.5, px: 0.75, overflowWrap: 'break-word', verticalAlign: 'top' };
const columnWidths = ['30%', '18%', '22%', '30%'];

// Links open in the system's browser, never inside the web view.
function ExternalLink({ href, children, ...rest }) {
  return (
    <Link
      href={href}
      onClick={(e) => {
        e.preventDefault();
        openUrl(href);
      }}
      {...rest}
    >
      {children}
    </Link>
  );
}

export default function LicenseDialog({ open, onClose, table = licensesRaw }) {
  const rows = mapToRows(table);
  return (
    <Dialog
      open={open}
      onClose={onClose}
      fullWidth
      data-testid="license-dialog"
      slotProps={{
        paper: { sx: { maxHeight: '85vh', display: 'flex', flexDirection: 'column', mx: 1.5, width: 'calc(100% - 24px)' } },
      }}
    >
      <DialogContent sx={{ display: 'flex', flexDirection: 'column', minHeight: 0, px: 1.5 }}>
        <Box sx={{ textAlign: 'center', mb: 1 }}>
          <Typography sx={{ fontSize: '1.25rem', fontWeight: 700, letterSpacing: 0.3 }}>Quillotron</Typography>
          <Typography sx={{ fontSize: '0.72rem' }} color="text.secondary">
            v{DISPLAY_VERSION}
          </Typography>
          <Typography sx={{ fontSize: '0.80rem' }}>
            Developed by <ExternalLink href={MAKER_URL}>Tarvenholt</ExternalLink>
          </Typography>
          <Typography sx={{ fontSize: '0.78rem' }} color="text.secondary">
            Made with JUCE
          </Typography>
        </Box>
        <Divider />
        <Typography sx={{ fontSize: '0.80rem', fontWeight: 600, my: 1 }}>Frontend Dependencies</Typography>
        <TableContainer
          component={Paper}
          variant="outlined"
          sx={{
            flex: 1,
            minHeight: 0,
            overflowY: 'auto',
            overflowX: 'hidden',
            '&::-webkit-scrollbar': { width: 8 },
            '&::-webkit-scrollbar-thumb': { bgcolor: 'grey.600', borderRadius: 4 },
            '&::-webkit-scrollbar-track, &::-webkit-scrollbar-corner': { bgcolor: 'transparent' },
          }}
        >
          <Table stickyHeader size="small" sx={{ tableLayout: 'fixed', width: '100%' }}>
            <TableHead>
              <TableRow>
                {['Package', 'License', 'Publisher', 'Repository'].map((h, i) => (
                  <TableCell key={h} sx={{ ...cellSx, fontWeight: 'bold', width: columnWidths[i] }}>
                    {h}
                  </TableCell>
                ))}
              </TableRow>
            </TableHead>
            <TableBody>
              {rows.length === 0 ? (
                <TableRow>
                  <TableCell colSpan={4} sx={{ ...cellSx, fontSize: '0.78rem', color: 'text.secondary' }}>
                    {EMPTY_TEXT}
                  </TableCell>
                </TableRow>
              ) : (
                rows.map((r) => (
                  <TableRow key={`${r.name}@${r.version}`} hover data-testid="license-row">
                    <TableCell sx={cellSx}>
                      <Typography sx={{ fontSize: '0.78rem', fontWeight: 600 }}>{r.name}</Typography>
                      <Typography sx={{ fontSize: '0.68rem' }} color="text.secondary">
                        {r.version}
                      </Typography>
                    </TableCell>
                    <TableCell sx={cellSx}>{r.licenses}</TableCell>
                    <TableCell sx={cellSx}>{r.publisher}</TableCell>
                    <TableCell sx={cellSx}>
                      {r.repository ? (
                        <ExternalLink href={r.repository}>{r.repository}</ExternalLink>
                      ) : (
                        <Box component="span" sx={{ color: 'text.secondary' }}>
                          -
                        </Box>
                      )}
                    </TableCell>
                  </TableRow>
                ))
              )}
            </TableBody>
          </Table>
        </TableContainer>
      </DialogContent>
      <DialogActions>
        <Button variant="contained" size="small" onClick={onClose} sx={{ fontSize: '0.80rem' }}>
          Close
        </Button>
      </DialogActions>
    </Dialog>
  );
}
