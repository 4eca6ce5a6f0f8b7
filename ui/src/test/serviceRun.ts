// A service run record with plain defaults; tests give only the fields they look at.
import type { ServiceRun } from "@/types/ipc";

export const serviceRun = (over: Partial<ServiceRun> = {}): ServiceRun => ({
  id: "r1",
  sessionId: "s1",
  recipeId: "node",
  recipeName: "Node.js",
  action: "install",
  status: "running",
  stepIndex: 0,
  stepTotal: 2,
  currentStep: null,
  log: [],
  error: null,
  startedAt: "2026-12-18T01:00:00Z",
  finishedAt: null,
  ...over,
});
