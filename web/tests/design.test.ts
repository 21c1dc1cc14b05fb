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

beforeAll(() => {
  const style = document.createElement("style");
  style.textContent = readFileSync(resolve(__dirname, "../src/styles.css"), "utf8");
  document.head.appendChild(style);
});

describe("stylesheet", () => {
  it.each([
    ["switch thumb, off", ".mac-switch-thumb", "left", "2px"],
    ["switch thumb, on", ".mac-switch--on .mac-switch-thumb", "left", "16px"],
    // a mix that names one token is that token over transparent
    ["set-up model row under the pointer", ".mac-setup-model:hover", "background", "color-mix(in oklab, var(--ts-hover) 82%, transparent)"],
    ["selected set-up phrase", ".mac-setup-phrase--selected", "background", "color-mix(in oklab, var(--ts-selection) 70%, transparent)"],
    ["active set-up step", ".mac-step--active", "background", "color-mix(in oklab, var(--ts-selection) 72%, var(--ts-group-strong))"],
    // a list row with the keyboard focus: a 1 px inner ring of the accent at 38 %
    ["list row focus ring", ".mac-list-row.mac-list-row--focus-ring", "box-shadow", "inset 0 0 0 1px color-mix(in oklab, var(--ts-accent) 38%, transparent)"],
    ["list row with the keyboard focus", ".mac-list-row.mac-list-row--focus-ring", "background", "color-mix(in oklab, var(--ts-selection) 82%, transparent)"],
  ])("%s", (_name, selector, property, expected) => {
    expect(declaration(selector, property)).toBe(expected);
  });
});

// WCAG contrast of two opaque sRGB colours given as #rrggbb.
function contrast(a: string, b: string): number {
  const luminance = (hex: string) => {
    const [r, g, bl] = [1, 3, 5].map((i) => {
      const c = parseInt(hex.slice(i, i + 2), 16) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("danger text", () => {
  const css = readFileSync(resolve(__dirname, "../src/styles.css"), "utf8");
  const darkBlock = css.slice(css.indexOf(':root[data-appearance="dark"] {'));
  const token = (block: string, name: string) => new RegExp(`${name}:\\s*(#[0-9a-f]{6})`, "i").exec(block)?.[1];

  // The surfaces a destructive button or an error line sits on: the window, and
  // an opaque group (a button's own fill is a lighter mix of it).
  it.each([
    ["light", () => token(css, "--ts-danger-text"), ["#f5f5f7", "#ffffff"]],
    ["dark", () => token(darkBlock, "--ts-danger-text"), ["#1e1f23", "#2a2c33", "#34363d"]],
  ] as const)("reaches 4.5:1 in the %s appearance", (_name, text, surfaces) => {
    const colour = text();
    expect(colour).toBeDefined();
    for (const surface of surfaces) expect(contrast(colour!, surface), surface).toBeGreaterThanOrEqual(4.5);
  });

  it("is what destructive buttons and error lines use", () => {
    for (const selector of [".mac-btn-destructive", ".mac-danger-text", ".mac-loading-state--error"])
      expect(declaration(selector, "color"), selector).toBe("var(--ts-danger-text)");
  });
});
