import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build is embedded into the program and served from its own scheme, so
// everything must come from files: no inline scripts (the page's policy
// forbids them) and no development server.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
