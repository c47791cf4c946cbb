import { describe, expect, it } from "vitest";
import { browsableRepository } from "../tools/repositoryLink.js";

describe("browsableRepository", () => {
  it("writes git+https and git addresses as https", () => {
    expect(browsableRepository("git+https://github.com/a/b.git")).toBe("https://github.com/a/b.git");
    expect(browsableRepository("git://github.com/a/b.git")).toBe("https://github.com/a/b.git");
  });

  it("leaves other addresses and missing ones as they are", () => {
    expect(browsableRepository("https://github.com/a/b")).toBe("https://github.com/a/b");
    expect(browsableRepository("http://example.org/x")).toBe("http://example.org/x");
    expect(browsableRepository("git+ssh://git@github.com/a/b.git")).toBe("git+ssh://git@github.com/a/b.git");
    expect(browsableRepository(undefined)).toBe(undefined);
  });
});
