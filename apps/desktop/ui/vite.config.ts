import { defineConfig } from "vitest/config";
import { loadEnv } from "vite";
import react from "@vitejs/plugin-react";
import pkg from "./package.json" with { type: "json" };

// The build is embedded into the program and served from its own scheme, so
// everything must come from files: no inline scripts (the page's policy
// forbids them) and no development server.
export default defineConfig(({ mode }) => ({
  plugins: [react()],
  base: "/",
  // The program's version: the build's VELMOR_VERSION setting, which CMake
  // passes in the environment; elsewhere the package's own (its default).
  define: { __APP_VERSION__: JSON.stringify(loadEnv(mode, ".", "VELMOR_VERSION").VELMOR_VERSION || pkg.version) },
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // One bundle, loaded from disk: its size does not cost a download.
    chunkSizeWarningLimit: 2000,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // The suite also runs on a loaded two-core machine beside the native
    // tests; the default five seconds is not a statement about the code.
    testTimeout: 30000,
    // The IPC contract's type tests: each must fail to compile where it says.
    typecheck: { enabled: true, include: ["src/**/*.test-d.ts"], tsconfig: "./tsconfig.json" },
  },
}));
