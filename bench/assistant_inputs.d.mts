export function markdownReply(size: number): string;
export function longCommand(size?: number): string;
export function quotedCommand(size?: number): string;
export function numberedLines(n: number, tag: string): string;
