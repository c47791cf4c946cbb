export const APP_VERSION = '3.0.0';
export const DISPLAY_VERSION = APP_VERSION;
