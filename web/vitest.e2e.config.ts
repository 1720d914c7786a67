import { defineConfig } from "vitest/config";

// End-to-end tests: a real agent, iperf3 and headless Chromium; one file, run in sequence.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
