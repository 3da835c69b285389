// The harness's own start against a stand-in driver on 127.0.0.1 that is slow or silent: the start
// fails once, naming the step it waited for, and never asks the program for a second session; a
// start whose port another listener took in between is made again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { PORT_TRIES, ended, profile, removeProfile, startProgram, within } from "./harness.mjs";

// Notes its start ("start" and its port) and every request it gets, one line each, in the file named
// first; answers GET /status when `answers` says so, and nothing else ever. Its first `takenFor`
// starts find their port taken, as WebKitWebDriver says it.
const FAKE_DRIVER = `
  const { appendFileSync, readFileSync } = require("node:fs");
  const { createServer } = require("node:http");
  const [log, answers, takenFor = "0"] = process.argv.slice(1).filter((a) => !a.startsWith("--"));
  const port = Number(process.argv.find((a) => a.startsWith("--port=")).slice(7));
  appendFileSync(log, "start " + port + "\\n");
  if (readFileSync(log, "utf8").split("\\n").filter((l) => l.startsWith("start ")).length <= Number(takenFor)) {
    console.error("FATAL: Unable to listen for HTTP server at host local and port " + port + ".");
    process.exit(1);
  }
  createServer((req, res) => {
    appendFileSync(log, req.method + " " + req.url + "\\n");
    if (answers === "status" && req.method === "GET" && req.url === "/status") {
      res.setHeader("content-type", "application/json");
      res.end(JSON.stringify({ value: { ready: true, message: "" } }));
    }
  }).listen(port, "127.0.0.1");`;

// A program that stays up, or one that ends at once, as a crash at start would.
const STAYS = ["-e", "setInterval(() => undefined, 1 << 30)"];
const ENDS = ["-e", "process.exit(3)"];

for (const { name, answers, program, fails, sessions } of [
  {
    name: "a session that never comes",
    answers: "status",
    program: STAYS,
    fails: /^no session: new session: no answer within 5000 ms/,
    sessions: 1,
  },
  {
    name: "a driver that never answers its status",
    answers: "nothing",
    program: STAYS,
    fails: /^no driver: WebKitWebDriver's \/status: no answer within 5000 ms/,
    sessions: 0,
  },
  {
    name: "a program that ends before its session",
    answers: "status",
    program: ENDS,
    fails: /the program ended \(status 3, signal null\) before a session/,
    sessions: null,
  },
]) {
  test(`the start fails once, naming its step, on ${name}`, async () => {
    const dir = mkdtempSync(join(tmpdir(), "quorel-harness-"));
    const log = join(dir, "requests");
    try {
      await assert.rejects(
        startProgram({
          program: process.execPath,
          args: program,
          webDriver: [process.execPath, "-e", FAKE_DRIVER, log, answers],
          driverStartMs: 5000,
          sessionMs: 5000,
        }),
        (e) => {
          assert.match(e.message, fails);
          return true;
        },
      );
      let requests = [];
      try {
        requests = readFileSync(log, "utf8").split("\n").filter(Boolean);
      } catch {}
      const asked = requests.filter((r) => r === "POST /session").length;
      // A program that ends may do so before or after the one request: never more than one.
      if (sessions === null) assert.ok(asked <= 1, requests.join(", "));
      else assert.equal(asked, sessions, requests.join(", "));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
}

// Notes its inspector address and data folder (and whether the folder is there), one line per start,
// in the file named first; its first `takenFor` starts find the inspector's port taken, as WebKit
// says it. Stays up. (A driver started beside a program whose port is taken may be stopped before
// it notes its start, as may a program beside a driver whose port is taken.)
const FAKE_PROGRAM = `
  const { appendFileSync, existsSync, readFileSync } = require("node:fs");
  const [log, takenFor] = process.argv.slice(1);
  const at = process.env.WEBKIT_INSPECTOR_SERVER;
  const data = process.env.XDG_DATA_HOME;
  appendFileSync(log, at + " " + data + " " + (existsSync(data) ? "there" : "gone") + "\\n");
  if (readFileSync(log, "utf8").split("\\n").filter(Boolean).length <= Number(takenFor))
    console.error("** (quorel:1): WARNING **: Failed to start remote inspector server on " + at + ": Error binding to address " + at + ": Address already in use");
  setInterval(() => undefined, 1 << 30);`;

// A port chosen free may be taken by another listener before the program or the driver binds it:
// the start is made again on new ports and the same profile, a bounded number of times.
for (const { name, programTaken, driverTaken, fails, programs, drivers } of [
  { name: "the program's inspector port, once", programTaken: 1, driverTaken: 0, fails: /^no session: new session: no answer within 5000 ms/, programs: 2, drivers: null },
  { name: "the driver's port, once", programTaken: 0, driverTaken: 1, fails: /^no session: new session: no answer within 5000 ms/, programs: null, drivers: 2 },
  { name: "the program's inspector port, every time", programTaken: PORT_TRIES, driverTaken: 0, fails: /^the program could not listen for its inspector on 127\.0\.0\.1:\d+$/, programs: PORT_TRIES, drivers: null },
]) {
  test(`a start whose port is taken starts again on new ports: ${name}`, async () => {
    const dir = mkdtempSync(join(tmpdir(), "quorel-harness-"));
    const dirs = profile();
    const starts = join(dir, "programs");
    const log = join(dir, "requests");
    try {
      await assert.rejects(
        startProgram({
          dirs,
          program: process.execPath,
          args: ["-e", FAKE_PROGRAM, starts, String(programTaken)],
          webDriver: [process.execPath, "-e", FAKE_DRIVER, log, "status", String(driverTaken)],
          driverStartMs: 5000,
          sessionMs: 5000,
        }),
        (e) => {
          assert.match(e.message, fails);
          return true;
        },
      );
      const started = readFileSync(starts, "utf8").split("\n").filter(Boolean).map((l) => l.split(" "));
      if (programs !== null) assert.equal(started.length, programs, started.join("; "));
      assert.equal(new Set(started.map(([at]) => at)).size, started.length, "an inspector port was given twice");
      assert.deepEqual([...new Set(started.map(([, data, there]) => `${data} ${there}`))], [`${dirs.data} there`], "not started again on its profile");
      const requests = existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : [];
      const driverPorts = requests.filter((r) => r.startsWith("start ")).map((r) => r.slice(6));
      if (drivers !== null) assert.equal(driverPorts.length, drivers, requests.join(", "));
      assert.equal(new Set(driverPorts).size, driverPorts.length, "a driver port was given twice");
      assert.equal(existsSync(dirs.root), false, "the profile was left behind");
    } finally {
      removeProfile(dirs);
      rmSync(dir, { recursive: true, force: true });
    }
  });
}

test("a helper that ignores SIGTERM is ended by SIGKILL within its limit", async () => {
  const helper = spawn(
    process.execPath,
    ["-e", "process.on('SIGTERM', () => undefined); console.log('ready'); setInterval(() => undefined, 1 << 30)"],
    {
      stdio: ["ignore", "pipe", "ignore"],
    },
  );
  // SIGTERM is ignored only once the helper has said so.
  await within(10000, once(helper.stdout, "data"), "the helper's SIGTERM handler");
  await ended(helper, "the helper", { ms: 2000 });
  assert.equal(helper.signalCode, "SIGKILL");
});
