// Writes src/generated/licenses.json: one entry per production dependency of the front end
// ("name@version" -> licenses, repository, publisher, email, url, path, licenseFile, private),
// with paths relative to the front end's folder.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import checker from "license-checker-rseidelsohn";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(root, "src", "generated", "licenses.json");

checker.init(
  {
    start: root,
    production: true,
    relativeLicensePath: true,
    relativeModulePath: true,
    excludePrivatePackages: false,
  },
  (error, packages) => {
    if (error) {
      console.error("licenses:", error.message ?? error);
      process.exit(1);
    }
    const table = {};
    for (const key of Object.keys(packages).sort()) {
      const p = packages[key];
      const entry = {};
      for (const field of ["licenses", "repository", "publisher", "email", "url", "path", "licenseFile", "private"]) {
        if (p[field] !== undefined) entry[field] = p[field];
      }
      table[key] = entry;
    }
    const text = `${JSON.stringify(table, null, 2)}\n`;
    // Left untouched when nothing changed, so the page's build does not see a new input.
    if (existsSync(out) && readFileSync(out, "utf8") === text) return;
    mkdirSync(dirname(out), { recursive: true });
    writeFileSync(out, text);
  },
);
