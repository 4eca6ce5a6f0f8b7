// The workspaces' figures (bench/workspaces.sh): the normal configuration with only *.bench.ts files.
import { defineConfig } from "vitest/config";
import base from "./vite.config";

export default defineConfig({ ...base, test: { ...base.test, include: ["src/**/*.bench.ts"], testTimeout: 300000 } });
