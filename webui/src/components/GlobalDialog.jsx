import { useEffect, useState } from 'react';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import { useDialogStore } from '../stores/dialogStore';

const REQUIRED_TEXT = '入力は必須です';
const INVALID_TEXT = '無効な入力です';

export default function GlobalDialog() {
  const isOpen = useDialogStore((s) => s.isOpen);
  const options = useDialogStore((s) => s.options);
  const handleClose = useDialogStore((s) => s.handleClose);
  const [inputValue, setInputValue] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    setInputValue(options?.input?.defaultValue ?? '');
    setError('');
  }, [options]);

  // Keeps the last options on screen while the dialog fades out.
  const [shown, setShown] = useState(options);
  useEffect(() => {
    if (options) setShown(options);
  }, [options]);
  const o = options ?? shown ?? {};
  const input = o.input;
  const primary = o.primaryButton ?? (!o.secondaryButton && !o.tertiaryButton ? { text: 'OK' } : null);
  const blankRequired = Boolean(input?.required) && inputValue.trim() === '';

  const onPrimary = () => {
    if (input) {
      if (blankRequired) {
        setError(REQUIRED_TEXT);
        return;
      }
      let message;
      try {
        message = input.validate ? input.validate(inputValue) : undefined;
      } catch {
        message = INVALID_TEXT;
      }
      if (message) {
        setError(message);
        return;
      }
      handleClose(inputValue);
      return;
    }
    handleClose(primary?.text ?? 'OK');
  };

  const button = (b, fallbackColor, fallbackVariant, onClick) => (
    <Button
      size="small"
      color={b.color ?? fallbackColor}
      variant={b.variant ?? fallbackVariant}
      onClick={onClick}
      disabled={onClick === onPrimary && Boolean(input) && blankRequired}
    >
      {b.text}
    </Button>
  );

  return (
    <Dialog
      open={isOpen}
      onClose={() => handleClose(null)}
      maxWidth="sm"
      fullWidth
      disableRestoreFocus
      data-testid="global-dialog"
    >
      {o.title && <DialogTitle sx={{ fontSize: '0.9rem', fontWeight: 600 }}>{o.title}</DialogTitle>}
      <DialogContent>
        {typeof o.content === 'string' ? (
          <Typography sx={{ fontSize: '0.85rem', whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }} data-testid="dialog-content">
            {o.content}
          </Typography>
        ) : (
          o.content ?? null
        )}
        {input && (
          <TextField
            autoFocus
            margin="dense"
            size="small"
            fullWidth
            label={input.label}
            placeholder={input.placeholder}
            type={input.type ?? 'text'}
            value={inputValue}
            onChange={(e) => {
              setInputValue(e.target.value);
              setError('');
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                onPrimary();
              }
            }}
            error={Boolean(error)}
            helperText={error || input.helperText}
          />
        )}
      </DialogContent>
      <DialogActions>
        {primary && button(primary, 'primary', 'contained', onPrimary)}
        {o.secondaryButton &&
          button(o.secondaryButton, 'inherit', 'text', () => handleClose(o.secondaryButton.text))}
        {o.tertiaryButton && button(o.tertiaryButton, 'inherit', 'text', () => handleClose(o.tertiaryButton.text))}
      </DialogActions>
    </Dialog>
  );
}
