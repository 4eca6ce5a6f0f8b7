import { beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_ALERT_RULES, useAlertsStore, type AlertRule } from "./persisted";
import type { MetricsSample } from "@/types/ipc";
import { alertText, evaluateSample, metricValue, nearestPreset, nextMetric, FOR_PRESETS } from "./rules";
import { addDefaultRule, alertRuntime, evaluate, resetAlertRuntimeForTests, updateRule } from "./store";

vi.mock("sonner", () => import("@/test/toastMock"));

function sample(cpu: number | null, mem = { used: 1, total: 10 }, disks: { mountPoint: string; used: number; total: number }[] = []): MetricsSample {
  return {
    timestamp: "",
    cpu: { usagePercent: cpu } as MetricsSample["cpu"],
    memory: { usedBytes: mem.used, totalBytes: mem.total } as MetricsSample["memory"],
    disks: disks.map((d) => ({ mountPoint: d.mountPoint, usedBytes: d.used, totalBytes: d.total })) as MetricsSample["disks"],
    network: {} as MetricsSample["network"],
    gpus: [],
    uptimeSeconds: 0,
    processCount: 0,
    docker: null,
  };
}

const cpuRule = (): AlertRule => ({ ...DEFAULT_ALERT_RULES[0] });

describe("metric values", () => {
  it.each([
    ["cpu", sample(42), 42],
    ["cpu", sample(null), null],
    ["memory", sample(1, { used: 3, total: 4 }), 75],
    ["memory", sample(1, { used: 3, total: 0 }), null],
    ["disk", sample(1, undefined, []), null],
    ["disk", sample(1, undefined, [{ mountPoint: "/data", used: 1, total: 10 }, { mountPoint: "/", used: 9, total: 10 }]), 90],
    ["disk", sample(1, undefined, [{ mountPoint: "/data", used: 1, total: 4 }]), 25],
    ["disk", sample(1, undefined, [{ mountPoint: "/", used: 1, total: 0 }]), null],
  ] as const)("%s of a sample", (metric, s, want) => {
    expect(metricValue(metric, s)).toBe(want);
  });
});

describe("evaluating samples", () => {
  it("fires after the run lasted forSeconds and again every cooldown while high", () => {
    const rules = [cpuRule()];
    let breaches = {};
    let notified = {};
    const fires: number[] = [];
    for (let t = 0; t <= 1_000_000; t += 2000) {
      const r = evaluateSample(rules, sample(95), breaches, notified, t);
      breaches = r.breaches;
      notified = r.lastNotified;
      if (r.fired.length) fires.push(t);
    }
    expect(fires).toEqual([300_000, 900_000]);
  });

  it("counts the threshold as high, restarts after a low sample, and skips samples without the figure", () => {
    const rules = [cpuRule()];
    let r = evaluateSample(rules, sample(90), {}, {}, 0);
    expect(r.breaches).toEqual({ "default-cpu": 0 });
    r = evaluateSample(rules, sample(null), r.breaches, r.lastNotified, 100_000);
    expect(r.breaches).toEqual({ "default-cpu": 0 });
    r = evaluateSample(rules, sample(89.9), r.breaches, r.lastNotified, 200_000);
    expect(r.breaches).toEqual({});
    r = evaluateSample(rules, sample(99), r.breaches, r.lastNotified, 250_000);
    r = evaluateSample(rules, sample(99), r.breaches, r.lastNotified, 549_999);
    expect(r.fired).toHaveLength(0);
    r = evaluateSample(rules, sample(99), r.breaches, r.lastNotified, 550_000);
    expect(r.fired).toHaveLength(1);
  });

  it("never fires for a memory total of 0", () => {
    const rule: AlertRule = { ...DEFAULT_ALERT_RULES[1], forSeconds: 0 };
    expect(evaluateSample([rule], sample(1, { used: 5, total: 0 }), {}, {}, 0).fired).toEqual([]);
  });

  it("writes the notification texts", () => {
    expect(alertText(cpuRule(), 96.6)).toEqual({ title: "CPU alert", body: "CPU at 97% (≥ 90% for 300s)" });
    expect(alertText({ ...cpuRule(), metric: "memory" }, 91).title).toBe("RAM alert");
  });
});

describe("the alerts store", () => {
  beforeEach(() => {
    useAlertsStore.setState({ rules: DEFAULT_ALERT_RULES.map((r) => ({ ...r })) });
  });

  it("holds one notification per cooldown across servers, keeping breach runs per session", () => {
    let now = 0;
    resetAlertRuntimeForTests(() => now);
    evaluate("a", sample(95));
    evaluate("b", sample(95));
    now = 300_000;
    evaluate("a", sample(95));
    evaluate("b", sample(95));
    expect(alertRuntime().lastNotified).toEqual({ "default-cpu": 300_000 });
    expect(Object.keys(alertRuntime().breachStarts)).toEqual(["a", "b"]);
  });

  it("fires at once when a rule comes back on after its run lasted long enough", async () => {
    const { toast } = await import("sonner");
    let now = 0;
    resetAlertRuntimeForTests(() => now);
    evaluate("a", sample(95));
    updateRule("default-cpu", { enabled: false });
    now = 400_000;
    evaluate("a", sample(95));
    vi.mocked(toast.warning).mockClear();
    updateRule("default-cpu", { enabled: true });
    now = 402_000;
    evaluate("a", sample(95));
    expect(toast.warning).toHaveBeenCalledWith("CPU alert", { description: "CPU at 95% (≥ 90% for 300s)" });
  });

  it("adds rules for the first unwatched metric, else disk", () => {
    useAlertsStore.setState({ rules: [{ ...DEFAULT_ALERT_RULES[1] }] });
    expect(addDefaultRule()).toMatchObject({ metric: "cpu", enabled: true, threshold: 90, forSeconds: 300, cooldownSeconds: 600 });
    expect(addDefaultRule().metric).toBe("disk");
    expect(nextMetric(useAlertsStore.getState().rules)).toBe("disk");
    expect(useAlertsStore.getState().rules[1].id).toMatch(/^rule-[0-9a-f-]{8}$/);
  });

  it("shows the nearest preset, the earlier on a tie", () => {
    expect([0, 180, 181, 600, 601, 5000].map((s) => nearestPreset(s, FOR_PRESETS))).toEqual([60, 60, 300, 300, 900, 900]);
  });
});
