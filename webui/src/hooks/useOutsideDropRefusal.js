import { useEffect } from 'react';

// Outside data dragged over the page (files, links, text) is shown as not accepted, and a drop
// does nothing: left to the engine, it would replace the page with the dropped file or link.
// The playlist's own row dragging uses pointer events, not these. Files are added with Add Files.
export function useOutsideDropRefusal() {
  useEffect(() => {
    const refuse = (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
    };
    const drop = (e) => {
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener('dragenter', refuse, true);
    window.addEventListener('dragover', refuse, true);
    window.addEventListener('drop', drop, true);
    return () => {
      window.removeEventListener('dragenter', refuse, true);
      window.removeEventListener('dragover', refuse, true);
      window.removeEventListener('drop', drop, true);
    };
  }, []);
}
