import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import licensesPlugin from "./tools/licensesPlugin.js";

const require = createRequire(import.meta.url);
const root = dirname(new URL(import.meta.url).pathname);

// JUCE's bridge library goes into the output as the npm package ships it, beside the bundle
// (which carries its own copy); only the diagnostic page loads it from there.
function juceLibraryCopy() {
  const files = ["index.js", "check_native_interop.js", "package.json"];
  return {
    name: "quillotron-juce-library-copy",
    apply: "build",
    generateBundle() {
      const dir = dirname(require.resolve("juce-framework-frontend-mirror/package.json"));
      for (const file of files) {
        this.emitFile({ type: "asset", fileName: `js/juce/${file}`, source: readFileSync(join(dir, file)) });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), juceLibraryCopy(), licensesPlugin({ root })],
  // The build's output folder is called "public", so the static folder copied into it
  // verbatim is "static" rather than Vite's default of the same name.
  publicDir: "static",
  build: {
    outDir: "public",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      onLog(level, log, handler) {
        // JUCE's interop script evaluates the Android user scripts by design.
        if (log.code === "EVAL" && /juce-framework-frontend-mirror/.test(log.id ?? "")) return;
        handler(level, log);
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{js,jsx}"],
    restoreMocks: true,
    // ctest runs these beside every other suite: rendering whole panels in jsdom can take seconds.
    testTimeout: 30000,
  },
});
