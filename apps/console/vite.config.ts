import { defineConfig } from "vitest/config";

// The page is embedded into the desktop program and served under a strict content
// security policy: one module script, one style sheet, the two lazily imported bridge
// modules and the icon. No source maps, no inline scripts, no inlined assets.
export default defineConfig({
  base: "/",
  publicDir: "public",
  oxc: {
    jsx: { runtime: "automatic", importSource: "react" },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    reportCompressedSize: false,
  },
  server: {
    host: "127.0.0.1",
    port: 5178,
    strictPort: true,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    reporters: ["default", "./scripts/summary-reporter.mjs"],
    // A test waits for what it expects with a bound of a minute; the run's own limits sit above
    // that, so that a loaded machine is never the reason a test stops.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
