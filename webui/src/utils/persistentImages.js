// One image element per picture for the page's whole life: decoded once, it stays decoded for
// every later render (also one made while the page is set aside, when nothing could fetch it).
const elements = new Map();

/** The page's one element for this picture (made, and its loading started, on first use). */
export function persistentImage(url) {
  let image = elements.get(url);
  if (!image) {
    image = new Image();
    // Decoded while the frame that shows it is painted: the engine decodes large images
    // asynchronously otherwise, and a frame may show it without its picture.
    image.decoding = 'sync';
    image.draggable = false;
    image.src = url;
    elements.set(url, image);
  }
  return image;
}
