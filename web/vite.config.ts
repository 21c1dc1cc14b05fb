import { defineConfig } from "vitest/config";

// One page, one script bundle, one stylesheet and the icons in public/: the
// shell embeds exactly what lands in dist/. JSX goes through esbuild directly.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    setupFiles: ["tests/setup.ts"],
    // A shared machine under load runs a long page test for seconds; only a hang should fail.
    testTimeout: 60_000,
  },
});
