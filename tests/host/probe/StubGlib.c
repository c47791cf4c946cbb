/* A GLib of another version, as a bundled host puts first on the library path: it has the
   library's name and none of what GLib's users need. */
int g_stub_version (void) { return 0; }
