import { create } from 'zustand';

// The page's one modal dialog. A second showDialog while one is open replaces it; the first
// promise then never settles.
export const useDialogStore = create((set, get) => ({
  isOpen: false,
  options: null,
  resolve: null,
  showDialog: (options) =>
    new Promise((resolve) => {
      set({ isOpen: true, options, resolve });
    }),
  handleClose: (value) => {
    const { resolve } = get();
    if (resolve) resolve(value);
    set({ isOpen: false, options: null, resolve: null });
  },
}));

/** Closes the dialog without settling its promise (the page is set aside, its application gone). */
export const closeDialogUnanswered = () => useDialogStore.setState({ isOpen: false, options: null, resolve: null });

export const showDialog = (options) => useDialogStore.getState().showDialog(options);

const withDetails = (message, details) => (details ? `${message}\n\n${details}` : message);

const simpleDialog = (title, color) => (message, details) =>
  showDialog({
    title,
    content: withDetails(message, details),
    primaryButton: { text: 'OK', color, variant: 'contained' },
  });

export const showErrorDialog = simpleDialog('Error', 'error');
export const showWarningDialog = simpleDialog('Warning', 'warning');
export const showInfoDialog = simpleDialog('Information', 'info');
