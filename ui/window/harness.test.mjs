// The harness's own start against a stand-in driver on 127.0.0.1 that is slow or silent: the start
// fails once, naming the step it waited for, and never asks the program for a second session.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { ended, startProgram, within } from "./harness.mjs";

// Notes every request it gets, one line each, in the file named first; answers GET /status when
// `answers` says so, and nothing else ever.
const FAKE_DRIVER = `
  const { appendFileSync } = require("node:fs");
  const { createServer } = require("node:http");
  const [log, answers, ...rest] = process.argv.slice(1);
  const port = Number(rest.find((a) => a.startsWith("--port=")).slice(7));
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
