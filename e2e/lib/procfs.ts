// What a process holds, as the kernel lists it: its descriptors (/proc/<pid>/fd, a socket shows as
// "socket:[inode]") and the TCP sockets of the machine (/proc/net/tcp and tcp6, one line a socket with
// its inode). Matching the two names the connections a process keeps to a port, in whatever state
// the kernel has them, which is what a leaked descriptor looks like from outside (CLOSE-WAIT once the
// server has hung up).
import { readdirSync, readFileSync, readlinkSync, realpathSync } from "node:fs";

// The kernel's numbering of TCP states (include/net/tcp_states.h).
const STATES = ["", "ESTABLISHED", "SYN-SENT", "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT", "CLOSE", "CLOSE-WAIT", "LAST-ACK", "LISTEN", "CLOSING"];

export interface TcpSocket {
  inode: string;
  localPort: number;
  remotePort: number;
  /** As `ss` names it: ESTABLISHED, CLOSE-WAIT, LISTEN, … */
  state: string;
}

/** Every TCP socket of the machine, IPv4 and IPv6. */
export function tcpSockets(families: ("tcp" | "tcp6")[] = ["tcp", "tcp6"]): TcpSocket[] {
  const out: TcpSocket[] = [];
  for (const family of families) {
    let text: string;
    try {
      text = readFileSync(`/proc/net/${family}`, "utf8");
    } catch {
      continue; // no IPv6 on this machine
    }
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode"; addresses are hex "IP:PORT".
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const port = (addr: string) => parseInt(addr.slice(addr.lastIndexOf(":") + 1), 16);
      out.push({ inode: f[9], localPort: port(f[1]), remotePort: port(f[2]), state: STATES[parseInt(f[3], 16)] ?? f[3] });
    }
  }
  return out;
}

/** The descriptors `pid` has open (empty once it is gone). */
export function descriptors(pid: number): string[] {
  try {
    return readdirSync(`/proc/${pid}/fd`);
  } catch {
    return [];
  }
}

/** The inodes of the sockets among `pid`'s descriptors. */
export function socketInodes(pid: number): Set<string> {
  const inodes = new Set<string>();
  for (const fd of descriptors(pid)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  return inodes;
}

/** The TCP sockets `pid` holds whose other end is `port` (its connections to a server there). */
export function socketsTo(pid: number, port: number): TcpSocket[] {
  const held = socketInodes(pid);
  return tcpSockets().filter((t) => t.remotePort === port && held.has(t.inode));
}

/** The pids of the processes below `root` whose command name starts with `name`. */
export function descendants(root: number, name: string): number[] {
  const parents = new Map<number, number>();
  const names = new Map<number, string>();
  for (const entry of readdirSync("/proc")) {
    const pid = Number(entry);
    if (!Number.isInteger(pid) || pid <= 0) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      names.set(pid, stat.slice(stat.indexOf("(") + 1, close));
      parents.set(pid, Number(stat.slice(close + 2).split(" ")[1]));
    } catch {
      // ended meanwhile
    }
  }
  const below = (pid: number): boolean => {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) if (p === root) return true;
    return false;
  };
  return [...names].filter(([pid, comm]) => comm.startsWith(name) && below(pid)).map(([pid]) => pid);
}

/** The processes below `root` running the executable `exe` (the app a driver started). */
export function processesOf(root: number, exe: string): number[] {
  const wanted = realpathSync(exe);
  // By the executable, not the command name: a program may rename its main thread, whose name that is.
  return descendants(root, "").filter((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === wanted;
    } catch {
      return false;
    }
  });
}
