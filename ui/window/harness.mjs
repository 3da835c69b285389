// Starts the real program under WebDriver: the program itself with the automation flag and a
// private profile (data, runtime, home and cache folders of its own), then WebKitWebDriver
// attached to it. Runs under the X server that xvfb-run provides.
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { Builder } from "selenium-webdriver";

export const BIN = process.env.QUOREL_BIN ?? resolve(import.meta.dirname, "../../build/test/application/shell/quorel");
export const ARTIFACTS = resolve(import.meta.dirname, "../../build/window-artifacts");

// A port for a listener started after this check. A port the kernel picks here comes from the range
// it gives outgoing connections, and the tests connect all the time (status polls, the driver, the
// program's own calls): one of those could take it before the listener binds. Ports below that range
// are taken only by listeners, which a start that finds its port taken answers by starting again.
// Where that range leaves too few ports below it, the kernel's pick it is.
export async function freePort() {
  let low = 32768;
  try {
    low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
  } catch {}
  const first = Math.max(1024, low - 16384);
  const listening = (port) =>
    new Promise((done, fail) => {
      const server = createServer();
      server.once("error", (e) => (e.code === "EADDRINUSE" ? done(null) : fail(e)));
      server.listen(port, "127.0.0.1", () => {
        const { port: got } = server.address();
        server.close(() => done(got));
      });
    });
  if (low - first < 1024) return listening(0);
  for (let tries = 0; tries < 100; tries++) {
    const port = await listening(first + Math.floor(Math.random() * (low - first)));
    if (port !== null) return port;
  }
  throw new Error(`no free port between ${first} and ${low - 1} in 100 tries`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Every WebDriver call has a limit of its own, well under a test's (minutes): one that never answers
// fails its test at that call, named, instead of holding the test to the end of its time. A script
// that waits for its page (executeAsyncScript) has the session's script limit and a margin; a
// navigation, a page load's.
export const STEP_MS = 30000;
const NAVIGATION_MS = 60000;
const NAVIGATIONS = new Set(["get", "refresh", "goBack", "goForward"]);

// A call as a failure names it: the command with its locator or the start of its script. Never the
// text typed nor a script's arguments, which may hold a password.
function stepName(command) {
  const name = command.getName();
  if (name === "screenshot") return "screenshot (answered at the page's next painted update)";
  const p = command.getParameters() ?? {};
  if (typeof p.using === "string" && typeof p.value === "string") return `${name} (${p.using} ${p.value})`;
  if (typeof p.script === "string") return `${name} (${p.script.replace(/\s+/g, " ").trim().slice(0, 120)})`;
  if (typeof p.url === "string") return `${name} (${p.url})`;
  return name;
}

// Puts every call of `driver` (its elements' and actions' too, which all go through
// `driver.execute`) under a limit, and gives every `driver.wait` one and a message naming what it
// waited for.
export function guarded(driver) {
  const execute = driver.execute.bind(driver);
  let scriptMs = 30000;  // WebDriver's default script limit, until the session sets another
  driver.execute = (command) => {
    const name = command.getName();
    if (name === "setTimeout" && typeof command.getParameters()?.script === "number") scriptMs = command.getParameters().script;
    const ms = name === "executeAsyncScript" ? Math.max(STEP_MS, scriptMs + 5000) : NAVIGATIONS.has(name) ? NAVIGATION_MS : STEP_MS;
    return within(ms, execute(command), `WebDriver ${stepName(command)}`);
  };
  const wait = driver.wait.bind(driver);
  driver.wait = (condition, timeout, message, pollTimeout) =>
    wait(
      condition,
      timeout > 0 ? timeout : STEP_MS,
      message ?? `waiting for ${typeof condition === "function" ? String(condition).replace(/\s+/g, " ").slice(0, 160) : "a condition"}`,
      pollTimeout,
    );
  return driver;
}

export function profile() {
  const root = mkdtempSync(join(tmpdir(), "quorel-window-"));
  const dirs = { root };
  for (const name of ["data", "run", "home", "cache"]) {
    dirs[name] = join(root, name);
    mkdirSync(dirs[name], { mode: 0o700 });
  }
  return dirs;
}

// A web process still ending may write into the profile for a moment after the program has gone:
// removal is retried, and what cannot be removed then is left to the system's temporary folder.
export function removeProfile(dirs) {
  try {
    rmSync(dirs.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  } catch {}
}

export function programEnv(dirs, extra = {}) {
  return {
    ...process.env,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.run,
    HOME: dirs.home,
    XDG_CACHE_HOME: dirs.cache,
    // Each profile is fresh, so a shader cache saves nothing and only writes behind the program's back.
    MESA_SHADER_CACHE_DISABLE: "true",
    // Xvfb has no GPU: Skia's GPU painting and eight llvmpipe threads per process cost the window
    // tests about a fifth of their processor time for the same pixels as painting on the CPU.
    WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
    LP_NUM_THREADS: "1",
    // The test build's cheap password derivation, as in the unit tests: Argon2id at 256 MiB in six
    // programs at once took a quarter of the window tests' time, and its own tests are elsewhere.
    QUOREL_TEST_CHEAP_KDF: "1",
    ASAN_OPTIONS: "detect_leaks=0",
    UBSAN_OPTIONS: "print_stacktrace=1",
    ...extra,
  };
}

// Output lines of a child, kept for checks (console messages are written only in the test build).
// A test may rewrite `text` (to drop a line it provoked); `seen` looks at it as it then stands.
function collect(child) {
  const out = { text: "", waiting: new Set() };
  const add = (d) => {
    out.text += d;
    for (const check of out.waiting) check();
  };
  child.stdout?.on("data", add);
  child.stderr?.on("data", add);
  return out;
}

// Resolves once the output `out` of a child matches `pattern`.
function seen(out, pattern) {
  return new Promise((done) => {
    const check = () => {
      if (!pattern.test(out.text)) return;
      out.waiting.delete(check);
      done();
    };
    out.waiting.add(check);
    check();
  });
}

export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((done) => child.once("exit", (code) => done(code)));
}

// Ends a helper process: `signal`, then SIGKILL for one that has not ended within `ms` (a helper
// may ignore SIGTERM); each wait has its own limit and a failure names the helper.
export async function ended(child, what, { signal = "SIGTERM", ms = 10000 } = {}) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = exited(child);
  if (signal) child.kill(signal);
  try {
    await within(ms, gone, `${what} ending on ${signal ?? "its own"}`);
  } catch {
    child.kill("SIGKILL");
    await within(ms, gone, `${what} ending on SIGKILL`);
  }
}

// How long the harness waits for the driver to answer at all, and for the session (the program
// started and its page's inspector reached), each once: a request still outstanding is never
// asked again, as the program takes only one session.
export const DRIVER_START_MS = 20000;
export const SESSION_MS = 60000;

// Said by WebKit when the program cannot listen for its inspector, and by WebKitWebDriver when it
// cannot listen for its clients: each port was free when chosen, and another listener took it since.
const INSPECTOR_TAKEN = /Failed to start remote inspector server on [^\n]*Address already in use/;
const DRIVER_TAKEN = /Unable to listen for HTTP server/;
export const PORT_TRIES = 3;

class PortTaken extends Error {}

// `env` is added to the program's environment only; `keep` leaves the profile folder in place when
// the program is stopped, so a journey can start the program again on the same profile; `launcher`
// is a command the program is started through (it must exec the program, keeping the process);
// `ready` (a pattern, and what it stands for) holds the driver back until the program's output
// matches it, as WebDriver ends every session on a page whose web process dies; `bridge: false`
// returns once the session is made, for a page the program serves without its bridge.
// `program` and `webDriver` stand in for the program and the driver (the harness's own tests).
// A start whose program or driver finds its port taken is made again on new ports, on the same
// profile, up to PORT_TRIES times.
export async function startProgram({ dirs = profile(), settings, keep = false, ...rest } = {}) {
  if (settings) {
    mkdirSync(join(dirs.data, "Quorel"), { recursive: true, mode: 0o700 });
    writeFileSync(join(dirs.data, "Quorel", "settings.json"), JSON.stringify(settings), { mode: 0o600 });
  }
  for (let tries = 1; ; tries++) {
    try {
      return await startOnce({ ...rest, dirs, keep });
    } catch (e) {
      if (e instanceof PortTaken && tries < PORT_TRIES) continue;
      if (!keep) removeProfile(dirs);
      throw e;
    }
  }
}

async function startOnce({
  dirs,
  keep,
  args = ["--automation", "--fast-kdf"],
  env = {},
  launcher = [],
  ready = null,
  bridge = true,
  program = BIN,
  webDriver = ["WebKitWebDriver"],
  driverStartMs = DRIVER_START_MS,
  sessionMs = SESSION_MS,
}) {
  const inspector = await freePort();
  const app = spawn(launcher[0] ?? program, [...launcher.slice(1), ...(launcher.length > 0 ? [program] : []), ...args], {
    env: programEnv(dirs, { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  const appOut = collect(app);
  // One listener each for the whole start: a program that ends first (a crash at start), or one
  // that cannot listen for its inspector, fails the start at once, with its output.
  const appEnded = exited(app).then(() => {
    throw new Error(`the program ended (status ${app.exitCode}, signal ${app.signalCode}) before a session`);
  });
  appEnded.catch(() => {});
  const inspectorTaken = seen(appOut, INSPECTOR_TAKEN).then(() => {
    throw new PortTaken(`the program could not listen for its inspector on 127.0.0.1:${inspector}`);
  });
  inspectorTaken.catch(() => {});
  const appFailed = Promise.race([appEnded, inspectorTaken]);
  // A failure names its step and carries the program's output; a port taken is passed on as it is,
  // for the caller to start again.
  const failedAt = (step) => (e) => {
    throw e instanceof PortTaken ? e : new Error(`${step}${e.message}\n${appOut.text}`);
  };
  let wd = null;
  const stop = async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, "program-output.txt"), appOut.text);
    if (wd) await ended(wd, "WebKitWebDriver").catch(() => {});
    await ended(app, "the program", { signal: "SIGKILL" }).catch(() => {});
    if (!keep) removeProfile(dirs);
  };
  try {
    if (ready) {
      await within(60000, Promise.race([seen(appOut, ready.pattern), appFailed]), ready.what).catch(failedAt(""));
    }
    const port = await freePort();
    wd = spawn(webDriver[0], [...webDriver.slice(1), `--port=${port}`, `--target=127.0.0.1:${inspector}`], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    const wdOut = collect(wd);
    // Its output read to the end: a process's exit may come before the last of its output.
    const wdEnded = new Promise((done) => wd.once("close", done)).then(() => {
      if (DRIVER_TAKEN.test(wdOut.text)) throw new PortTaken(`WebKitWebDriver could not listen on 127.0.0.1:${port}`);
      throw new Error(`WebKitWebDriver ended (status ${wd.exitCode}, signal ${wd.signalCode})`);
    });
    wdEnded.catch(() => {});
    let polling = true;
    const status = (async () => {
      while (polling) {
        try {
          const r = await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(2000) });
          if (r.ok) return;
        } catch {}
        await sleep(30);
      }
    })();
    await within(driverStartMs, Promise.race([status, wdEnded, appFailed]), "WebKitWebDriver's /status")
      .catch(failedAt("no driver: "))
      .finally(() => (polling = false));
    const driver = await within(
      sessionMs,
      Promise.race([new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({ browserName: "quorel" }).build(), appFailed, wdEnded]),
      "new session",
    ).catch(failedAt("no session: "));
    guarded(driver);
    if (bridge) await driver.wait(
      async () => (await driver.executeScript("return document.documentElement.hasAttribute('data-quorel-bridge') && document.readyState === 'complete'")),
      30000,
      "the page loaded with its bridge",
    );
    return { app, appOut, driver, dirs, stop };
  } catch (e) {
    // A start made again keeps its profile; the caller removes it once the last start has failed.
    keep = true;
    await stop();
    throw e;
  }
}

// The script limit each session was given here (WebDriver's own is 30 s), and its setting: calls
// made at once each wait for it before their scripts start.
const scriptLimits = new WeakMap();

// One call through the page's own bridge events, as the front end makes it: the answer detail
// parsed, or "timeout". A call given longer than the session's script limit raises that limit
// first, or WebDriver would end the script at its limit before the call's own.
export async function bridgeCall(driver, cmd, args = {}, timeoutMs = 15000) {
  const needed = timeoutMs + 5000;
  let limit = scriptLimits.get(driver);
  if (needed > (limit?.ms ?? 30000)) {
    limit = { ms: needed, set: driver.manage().setTimeouts({ script: needed }) };
    scriptLimits.set(driver, limit);
  }
  if (limit) await limit.set;
  return driver.executeAsyncScript(
    `const [cmd, args, timeoutMs, done] = arguments;
     const id = 1e9 + Math.floor(Math.random() * 1e9);
     const timer = setTimeout(() => { document.removeEventListener('quorel:reply', on); done('timeout'); }, timeoutMs);
     function on(event) {
       const reply = JSON.parse(event.detail);
       if (reply.id !== id) return;
       clearTimeout(timer);
       document.removeEventListener('quorel:reply', on);
       done(reply);
     }
     document.addEventListener('quorel:reply', on);
     document.dispatchEvent(new CustomEvent('quorel:invoke', { detail: JSON.stringify({ id, cmd, args }) }));`,
    cmd,
    args,
    timeoutMs,
  );
}

// WebKit's driver takes a screenshot of the window only after the page's next painted update: it
// asks the web process to make sure of a drawing, and that process answers only from an update
// that paints something, after the request has reached it; then the window's next draw takes the
// picture. The program turns compositing off where the only GL is a software rasteriser, and there
// a page holding still paints nothing, so the request waits for ever. Poking the page from here
// while the request is outstanding is a race: a poke that paints before the request has reached
// the web process is spent for nothing (here the first one always was).
// So the page paints on its own before the screenshot is asked for: one invisible change (a pixel
// at a corner, alpha one or two steps of 255) every frame until the picture is in, and no other
// call meanwhile. The two values must stay apart once the engine rounds them (0.001 reads back as
// 0, and a colour set equal to the one it has paints nothing). The painting ends by itself after a
// while in case the harness never comes back to end it.
const PAINTING = `
  const done = arguments[arguments.length - 1];
  window.__quorelTestPainting?.stop();
  const e = document.createElement('div');
  e.id = 'quorel-test-paint';
  e.setAttribute('aria-hidden', 'true');
  e.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
  document.body.appendChild(e);
  const until = performance.now() + arguments[0];
  let turn = 0;
  let frames = 0;
  let running = true;
  const stop = () => {
    running = false;
    e.remove();
    if (window.__quorelTestPainting?.stop === stop) delete window.__quorelTestPainting;
  };
  window.__quorelTestPainting = { stop };
  const frame = () => {
    if (!running) return;
    if (performance.now() > until) return stop();
    turn ^= 1;
    e.style.background = turn ? 'rgba(0, 0, 0, 0.004)' : 'rgba(0, 0, 0, 0.008)';
    // Two frames painted before the request: the screenshot shows the page as it is now.
    if (++frames === 2) done();
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);`;

export async function screenshot(driver, name) {
  await driver.executeAsyncScript(PAINTING, 2 * STEP_MS);
  let png;
  try {
    png = await driver.takeScreenshot();
  } finally {
    await driver.executeScript("window.__quorelTestPainting?.stop()").catch(() => {});
  }
  mkdirSync(ARTIFACTS, { recursive: true });
  const path = join(ARTIFACTS, name);
  writeFileSync(path, Buffer.from(png, "base64"));
  return path;
}

/** What the clipboard of `display` offers as text, or null when it offers nothing. */
export async function clipboard(display = process.env.DISPLAY) {
  try {
    const { stdout } = await promisify(execFile)("xclip", ["-o", "-selection", "clipboard"], {
      env: { ...process.env, DISPLAY: display },
      timeout: 5000,
    });
    return stdout;
  } catch {
    return null;  // nothing offered
  }
}

// Waits for `check` to answer true, up to `ms`; fails naming what it waited for.
export async function until(ms, what, check) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(50);
  }
}

export { sleep, within };
