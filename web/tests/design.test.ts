import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";

// Rules of the stylesheet by selector, read through the CSSOM as the web view would.
function declaration(selector: string, property: string): string | undefined {
  for (const sheet of [...document.styleSheets]) {
    for (const rule of [...sheet.cssRules]) {
      if (!(rule instanceof CSSStyleRule)) continue;
      const selectors = rule.selectorText.split(",").map((s) => s.trim());
      if (selectors.includes(selector)) {
        const value = rule.style.getPropertyValue(property);
        if (value !== "") return value;
      }
    }
  }
  return undefined;
}

describe("stylesheet", () => {
  beforeAll(() => {
    const style = document.createElement("style");
    style.textContent = readFileSync(resolve(__dirname, "../src/styles.css"), "utf8");
    document.head.appendChild(style);
  });

  it.each([
    ["switch thumb, off", ".mac-switch-thumb", "left", "2px"],
    ["switch thumb, on", ".mac-switch--on .mac-switch-thumb", "left", "16px"],
    // a mix that names one token is that token over transparent
    ["set-up model row under the pointer", ".mac-setup-model:hover", "background", "color-mix(in oklab, var(--ts-hover) 82%, transparent)"],
    ["selected set-up phrase", ".mac-setup-phrase--selected", "background", "color-mix(in oklab, var(--ts-selection) 70%, transparent)"],
    ["active set-up step", ".mac-step--active", "background", "color-mix(in oklab, var(--ts-selection) 72%, var(--ts-group-strong))"],
  ])("%s", (_name, selector, property, expected) => {
    expect(declaration(selector, property)).toBe(expected);
  });
});
