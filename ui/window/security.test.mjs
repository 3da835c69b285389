// What another program of the same user can reach of the running window: its processes (ptrace),
// an inspector server, framing of the page, the page's object prototype, and what a session's
// log-out signal leaves behind.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { connect } from "node:net";
import { promisify } from "node:util";
import { BIN, bridgeCall, exited, freePort, profile, programEnv, removeProfile, sleep, startProgram, within } from "./harness.mjs";

const run = promisify(execFile);
const PASSWORD = "Granito-Vespa-Lanterna-Quercia-73";
const SECRET = "Tessera-Ambra-Falco-5519";

// As root every process may attach to every other; without capabilities (the program and the
// probe alike) root is held to the same rules as an ordinary account.
const CAPLESS = process.getuid() === 0 ? ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"] : [];

// The program and all its descendants, by parent id.
function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {}  // gone meanwhile
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree.map((pid) => {
    let name = "?";
    try {
      name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    } catch {}
    return { pid, name };
  });
}

// The processes among `pids` whose memory another process of the same user may open, as a
// debugger attaching would. Nothing is read.
async function attachable(pids) {
  const probe = 'for p; do (exec 3</proc/"$p"/mem) 2>/dev/null && echo "$p"; done; exit 0';
  const [cmd, ...args] = [...CAPLESS, "sh", "-c", probe, "probe", ...pids.map(String)];
  const { stdout } = await run(cmd, args, { timeout: 10000 });
  return stdout.split("\n").filter(Boolean).map(Number);
}

async function clipboard() {
  try {
    const { stdout } = await run("xclip", ["-o", "-selection", "clipboard"], { timeout: 5000 });
    return stdout;
  } catch {
    return null;  // nothing offered
  }
}

let p;
before(async () => {
  p = await startProgram({ launcher: CAPLESS });
});
after(async () => {
  await p?.stop();
});

test("no process of the window can be attached to by another program of the same user", async (t) => {
  // The probe itself must be able to attach where nothing forbids it.
  const control = spawn(...(CAPLESS.length ? [CAPLESS[0], [...CAPLESS.slice(1), "sleep", "30"]] : ["sleep", ["30"]]), { stdio: "ignore" });
  try {
    await sleep(100);
    if ((await attachable([control.pid])).length === 0) {
      t.skip("this system refuses every attach between processes of one user");
      return;
    }
  } finally {
    control.kill();
  }
  const tree = processTree(p.app.pid);
  assert.ok(tree.some((x) => x.name.startsWith("WebKitWebProces")), `no web process in ${JSON.stringify(tree)}`);
  // WebKit's network process loads no code of ours, so nothing can close it; it holds no secret:
  // the page is served from the program itself and the page talks to the program directly.
  const open = new Set(await attachable(tree.filter((x) => !x.name.startsWith("WebKitNetworkP")).map((x) => x.pid)));
  assert.deepEqual(tree.filter((x) => open.has(x.pid)), []);
});

test("the page's object prototype is frozen and the front end runs", async () => {
  const { driver } = p;
  await driver.wait(async () => driver.executeScript("return document.getElementById('root')?.childElementCount > 0"), 10000);
  assert.equal(await driver.executeScript("return Object.isFrozen(Object.prototype)"), true);
  assert.equal(await driver.executeScript("try { Object.prototype.polluted = 1; } catch {} return ({}).polluted === undefined"), true);
  assert.deepEqual(p.appOut.text.split("\n").filter((l) => /^CONSOLE .*(ERROR|TypeError)/.test(l)), []);
});

test("the page refuses to be shown in a frame", async () => {
  const { driver } = p;
  const framed = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const frame = document.createElement('iframe');
    frame.src = 'quorel://app/index.html';
    document.body.appendChild(frame);
    setTimeout(() => {
      let shown = false;
      try {
        const doc = frame.contentDocument;
        // Any of the page's own parts: its root element, or a script or style it fetched.
        shown = !!doc && doc.URL.startsWith('quorel://app/') &&
          (doc.getElementById('root') !== null || frame.contentWindow.performance.getEntriesByType('resource').length > 0);
      } catch {}
      frame.remove();
      done(shown);
    }, 3000);`);
  assert.equal(framed, false);
  p.appOut.text = p.appOut.text.replace(/^CONSOLE .*$/gm, "");  // the provoked refusal above
});

test("a log-out signal locks the vault, empties the clipboard and ends with status 0", async () => {
  const { driver, app } = p;
  const created = await bridgeCall(driver, "vault_create", { name: "Prova", masterPassword: PASSWORD }, 30000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  const list = (await bridgeCall(driver, "vault_list")).value.data;
  const wal = `${list[0].path}-wal`;
  assert.ok(existsSync(wal), "an open vault has its log");

  const copied = await bridgeCall(driver, "clipboard_copy", { value: SECRET });
  assert.equal(copied.value?.ok, true, JSON.stringify(copied.value?.error));
  await driver.wait(async () => (await clipboard()) === SECRET, 5000, "the clipboard does not hold the copy");
  // A clipboard manager takes the text over, as many desktops run one: the copy then outlives a
  // program that just ends, and only the program's own clearing removes it.
  const manager = spawn("xclip", ["-i", "-selection", "clipboard", "-quiet"], { stdio: ["pipe", "ignore", "ignore"] });
  manager.stdin.end(SECRET);
  try {
    await driver.wait(async () => (await clipboard()) === SECRET && manager.exitCode === null, 5000, "the manager holds no copy");
    await sleep(300);

    app.kill("SIGTERM");
    await within(15000, exited(app), "exit after SIGTERM");
    const held = await clipboard();
    assert.ok(held === null || held === "", "the clipboard still holds the copy");
    assert.ok(!existsSync(wal) && !existsSync(`${list[0].path}-shm`), "the vault was left open at exit");
    assert.equal(app.signalCode, null, "ended by the signal itself");
    assert.equal(app.exitCode, 0);
  } finally {
    if (manager.exitCode === null) manager.kill();
  }
});

test("without the automation flag an inspector address in the environment opens nothing", async () => {
  const dirs = profile();
  const ports = [await freePort(), await freePort()];
  const env = programEnv(dirs, {
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${ports[0]}`,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${ports[1]}`,
  });
  const app = spawn(BIN, [], { env, stdio: ["ignore", "ignore", "ignore"] });
  const listening = (port) =>
    new Promise((done) => {
      const socket = connect(port, "127.0.0.1");
      socket.once("connect", () => (socket.destroy(), done(true)));
      socket.once("error", () => done(false));
    });
  try {
    // The page is loading once a web process runs; WebKit opens its servers before that.
    await within(30000, (async () => {
      while (!processTree(app.pid).some((x) => x.name.startsWith("WebKitWebProces"))) {
        if (app.exitCode !== null) throw new Error(`the program ended with status ${app.exitCode}`);
        await sleep(100);
      }
    })(), "web process");
    for (let i = 0; i < 10; i++) {
      for (const port of ports) assert.equal(await listening(port), false, `something listens on the inspector port ${port}`);
      await sleep(200);
    }
  } finally {
    app.kill("SIGKILL");
    await exited(app);
    removeProfile(dirs);
  }
});
