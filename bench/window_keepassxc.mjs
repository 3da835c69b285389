// KeePassXC, the native password manager the window benchmarks compare the program with: a
// generated KeePass XML export of `count` logins (the same entries the program imports), turned
// into a database by keepassxc-cli, and KeePassXC started on it with a fresh profile.
//
// KeePassXC is Debian's `keepassxc` package (2.7.4 on Debian 12) and xdotool sends the keys:
//   apt-get install -y keepassxc xdotool
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { bound } from "./window_support.mjs";

const escape = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const uuid = (text) => createHash("sha256").update(text).digest().subarray(0, 16).toString("base64");

// A KeePass 2 XML export of `count` logins, all in the root group (KeePassXC lists the open group's
// entries, so all of them show at once, as in the program's list).
export function keepassXml(count, from = 0) {
  const words = ["alba", "brina", "cedro", "duna", "eco", "faro", "gelso", "isola", "lago", "monte", "noce", "onda"];
  const str = (key, value, protect = false) =>
    `<String><Key>${key}</Key><Value${protect ? ' ProtectInMemory="True"' : ""}>${escape(value)}</Value></String>`;
  const out = [
    '<?xml version="1.0" encoding="utf-8" standalone="yes"?>',
    "<KeePassFile><Meta><Generator>bench</Generator><DatabaseName>Banco</DatabaseName></Meta><Root>",
    `<Group><UUID>${uuid("root")}</UUID><Name>Banco</Name>`,
  ];
  for (let i = from; i < from + count; i++) {
    const word = words[i % words.length];
    out.push(
      `<Entry><UUID>${uuid(`entry ${i}`)}</UUID><Times><CreationTime>2024-05-01T10:00:00Z</CreationTime>` +
        `<LastModificationTime>2024-06-01T10:00:00Z</LastModificationTime></Times>` +
        str("Title", `${word} ${i}`) +
        str("UserName", `utente${i}@example.org`) +
        str("Password", `pw-${i}-${(i * 7919) % 100003}`, true) +
        str("URL", `https://${word}${i}.example.org/`) +
        str("Notes", i % 10 === 0 ? `nota ${i}` : "") +
        "</Entry>",
    );
  }
  out.push("</Group></Root></KeePassFile>");
  return out.join("\n") + "\n";
}

function run(cmd, args, input, env) {
  return new Promise((done, fail) => {
    const child = spawn(cmd, args, { env, stdio: ["pipe", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.once("exit", (code) => (code === 0 ? done() : fail(new Error(`${cmd} ${args[0]}: status ${code} ${err.slice(0, 300)}`))));
    child.stdin.end(input);
  });
}

// The database from the export, its password given twice on standard input, with the smallest
// key-derivation cost keepassxc-cli sets, a tenth of a second (the program's vault uses its fast
// derivation, the least its format admits: Argon2id at 256 MiB and 3 passes, about half a second,
// so the program's unlock figures carry some 0.4 s of derivation more than KeePassXC's).
export async function keepassDatabase(xmlPath, dbPath, password, home) {
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_CACHE_HOME: join(home, ".cache") };
  await run("keepassxc-cli", ["import", "-q", "-p", "-t", "100", xmlPath, dbPath], `${password}\n${password}\n`, env);
}

// KeePassXC on `db` with a fresh profile under `dirs` (home, config, cache, runtime): no update
// question, no tray icon, the database's unlock screen first; with `cpus` on those processors alone.
export function keepassStart(db, dirs, display, { cpus = null } = {}) {
  const config = join(dirs.home, ".config");
  mkdirSync(join(config, "keepassxc"), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(config, "keepassxc", "keepassxc.ini"),
    "[General]\nConfigVersion=2\nUpdateCheckMessageShown=true\n\n[GUI]\nCheckForUpdates=false\nShowTrayIcon=false\n",
  );
  const app = spawn(...bound(cpus, "keepassxc", [db]), {
    env: {
      ...process.env, DISPLAY: display, HOME: dirs.home, XDG_CONFIG_HOME: config, XDG_CACHE_HOME: dirs.cache,
      XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.run, QT_QPA_PLATFORM: "xcb",
    },
    stdio: "ignore",
  });
  const stop = async () => {
    const gone = new Promise((r) => (app.exitCode !== null || app.signalCode !== null ? r() : app.once("exit", r)));
    app.kill("SIGTERM");
    await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))]);
    if (app.exitCode === null && app.signalCode === null) {
      app.kill("SIGKILL");
      await gone;
    }
  };
  return { app, stop };
}
