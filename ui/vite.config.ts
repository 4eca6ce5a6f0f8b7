/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

export default defineConfig({
  plugins: [react()],
  // Relative asset URLs: the desktop shell serves dist/ from its own scheme.
  base: "./",
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: true,
    // The polyfill would be inlined; WebKitGTK supports modulepreload natively and the CSP forbids inline scripts.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
  },
  // Workers are module scripts of their own, loaded from the page's origin like every chunk.
  worker: { format: "es" },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    css: false,
    // The suite shares the machine with native builds; generous limits keep
    // slow dialog interactions from failing on load alone.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
