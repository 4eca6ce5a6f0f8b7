// Named spans on the page's performance timeline: the benches and the web inspector read them.

export function span(name: string, start: number): void {
  try {
    performance.measure(name, { start, end: performance.now() });
  } catch {
    /* a timeline without User Timing: nothing to record */
  }
}
