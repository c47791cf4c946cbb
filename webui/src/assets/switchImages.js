// The source switch's two images: A shows the host half pressed, B the playlist half.
import switchA from "./switch_a.png";
import switchB from "./switch_b.png";

export const SWITCH_IMAGE = Object.freeze({ host: switchA, playlist: switchB });
export const SWITCH_IMAGE_SIZE = Object.freeze({ width: 1885, height: 287 });
