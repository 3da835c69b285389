// What the window benchmarks share: waits, a free local port, and the processes of a program with
// their resident memory.
import { readFileSync, readdirSync } from "node:fs";

// The window tests' own helpers serve the benchmarks too.
export { bridgeCall, freePort, sleep, within } from "../ui/window/harness.mjs";

// Every process below `root`, with its name and resident memory in KiB.
export function processTree(root) {
  const children = new Map();
  const info = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const status = readFileSync(`/proc/${entry}/status`, "utf8");
      const name = /^Name:\s+(.*)$/m.exec(status)?.[1] ?? "?";
      const rss = Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0);
      info.set(Number(entry), { name, rss });
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const out = [];
  const walk = (pid) => {
    if (info.has(pid)) out.push({ pid, ...info.get(pid) });
    for (const child of children.get(pid) ?? []) walk(child);
  };
  walk(root);
  return out;
}
