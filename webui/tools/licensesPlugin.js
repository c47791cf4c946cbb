// The module "virtual:licenses": the licence table of the front end's production dependencies,
// made when the bundle is built. Paths in it are relative to the front end's folder, so no
// path of the build machine goes into the bundle.
import { relative } from "node:path";
import { createRequire } from "node:module";
import { browsableRepository } from "./repositoryLink.js";

const require = createRequire(import.meta.url);
const MODULE_ID = "virtual:licenses";
const RESOLVED_ID = "\0" + MODULE_ID;

function collectLicenses(start) {
  const checker = require("license-checker-rseidelsohn");
  return new Promise((resolve, reject) => {
    checker.init({ start, production: true, relativeLicensePath: true }, (error, packages) => {
      if (error) reject(error);
      else resolve(packages);
    });
  });
}

export default function licensesPlugin({ root }) {
  let table;
  return {
    name: "quillotron-licenses",
    resolveId(id) {
      return id === MODULE_ID ? RESOLVED_ID : null;
    },
    async load(id) {
      if (id !== RESOLVED_ID) return null;
      if (!table) {
        const packages = await collectLicenses(root);
        table = {};
        for (const [key, info] of Object.entries(packages)) {
          const entry = { ...info };
          if (entry.path) entry.path = relative(root, entry.path) || ".";
          if (entry.repository) entry.repository = browsableRepository(entry.repository);
          table[key] = entry;
        }
      }
      return `export default ${JSON.stringify(table)};`;
    },
  };
}
