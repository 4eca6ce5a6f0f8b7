// Giving the page its turn: long work awaits the next task between its slices, so that drawing and
// input come first.

export const nextTask = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));
