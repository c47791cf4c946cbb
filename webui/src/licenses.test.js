import { describe, expect, it } from "vitest";
import licensesRaw from "virtual:licenses";

describe("licence table", () => {
  it("lists the production dependencies by name@version, with no machine paths", () => {
    const keys = Object.keys(licensesRaw);
    expect(keys).toContain("quillotron-webui@3.0.0");
    expect(keys.some((k) => k.startsWith("react@19.2."))).toBe(true);
    expect(keys.some((k) => k.startsWith("@mui/material@7.3."))).toBe(true);
    expect(keys.some((k) => k.startsWith("juce-framework-frontend-mirror@"))).toBe(true);
    expect(keys.some((k) => k.startsWith("vite@") || k.startsWith("vitest@"))).toBe(false);
    expect(licensesRaw["quillotron-webui@3.0.0"].private).toBe(true);
    for (const info of Object.values(licensesRaw)) {
      expect(info.path ?? "").not.toMatch(/^\//);
      expect(info.licenseFile ?? "").not.toMatch(/^\//);
    }
  });
});
