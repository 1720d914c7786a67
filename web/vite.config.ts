/// <reference types="vitest/config" />
import { rmSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

// The agent serves the application directory's "dist"; the build writes there. The directory
// itself stays in the repository (it holds a .gitkeep), so only the previous build's output is
// removed before a new one is written.
const outDir = fileURLToPath(new URL("../deploy/app/dist", import.meta.url));

function cleanPreviousBuild(): Plugin {
  return {
    name: "clean-previous-build",
    apply: "build",
    buildStart() {
      rmSync(`${outDir}/assets`, { recursive: true, force: true });
      rmSync(`${outDir}/index.html`, { force: true });
    },
  };
}

export default defineConfig({
  plugins: [cleanPreviousBuild()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir,
    emptyOutDir: false,
    target: "es2020",
    sourcemap: false,
    reportCompressedSize: true,
  },
  // `npm run dev`: the application with hot reload, its API calls passed on to a running agent.
  server: {
    proxy: { "/api": { target: process.env.AGENT_URL ?? "http://localhost:8080", ws: true } },
  },
  test: {
    include: ["test/**/*.test.ts"],
    environment: "node",
  },
});
