import { showErrorDialog, showInfoDialog, showWarningDialog } from '../stores/dialogStore';

const text = (v) => (v === undefined || v === null ? '' : String(v));

// The dialog an "errorNotification" payload opens: { kind, message, details }.
export function dialogForError(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const severity = text(p.severity).toLowerCase() || 'error';
  const message = text(p.message) || 'An error occurred';
  let details = text(p.details);
  const path = text(p.filePath);
  if (path) {
    const tail = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
    const base = tail || path;
    details = [details, `File: ${base}`, `Path: ${path}`].filter((l) => l).join('\n');
  }
  const kind = severity === 'warning' ? 'warning' : severity === 'info' ? 'info' : 'error';
  return { kind, message, details };
}

export function showErrorNotification(payload) {
  const { kind, message, details } = dialogForError(payload);
  const show = kind === 'warning' ? showWarningDialog : kind === 'info' ? showInfoDialog : showErrorDialog;
  return show(message, details);
}
