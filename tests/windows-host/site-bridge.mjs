#!/usr/bin/env node
// Runs a Windows test program under Wine with the Node test upstreams within its reach.
// Wine cannot hand pipes to a Linux child, so this launcher starts the upstreams for the
// program on request and relays their standard streams over plain HTTP on 127.0.0.1:
//
//   node site-bridge.mjs WINE PROGRAM [ARGS...]      (QS_SITE_BRIDGE=127.0.0.1:PORT is set)
//
//   POST /start        body: ["tests/site/server.mjs", "--events", ...]  → {"id": N}
//   POST /control/N    body: one JSON line for the upstream's standard input
//   GET  /lines/N?from=K&wait=MS   → the upstream's output lines from K on (JSON array),
//                                    waiting up to MS for one when there is none yet
//   POST /stop/N       closes the upstream's standard input
//
// Every upstream ends with the program; the launcher exits with the program's status.
import { spawn } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const [wine, ...program] = process.argv.slice(2);
const upstreams = new Map();
let nextId = 1;

function start(args) {
  const child = spawn(process.execPath, [path.resolve(ROOT, args[0]), ...args.slice(1)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const u = { child, lines: [], waiters: new Set(), ended: false };
  createInterface({ input: child.stdout }).on("line", (line) => {
    u.lines.push(line);
    for (const w of u.waiters) w();
  });
  child.on("exit", () => {
    u.ended = true;
    for (const w of u.waiters) w();
  });
  const id = nextId++;
  upstreams.set(id, u);
  return id;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://bridge");
  const [, verb, idText] = url.pathname.split("/");
  const body = await readBody(req);
  const reply = (status, value) => {
    const text = JSON.stringify(value);
    res.writeHead(status, {
      "Content-Type": "application/json",
      "Content-Length": Buffer.byteLength(text),
      Connection: "close",
    });
    res.end(text);
  };
  try {
    if (verb === "start") return reply(200, { id: start(JSON.parse(body)) });
    const u = upstreams.get(Number(idText));
    if (!u) return reply(404, { error: "no such upstream" });
    if (verb === "control") {
      u.child.stdin.write(body.trim() + "\n");
      return reply(200, {});
    }
    if (verb === "stop") {
      u.child.stdin.end();
      return reply(200, {});
    }
    if (verb === "lines") {
      const from = Number(url.searchParams.get("from") || 0);
      const wait = Math.min(Number(url.searchParams.get("wait") || 0), 30000);
      if (u.lines.length <= from && !u.ended && wait > 0) {
        await new Promise((resolve) => {
          const done = () => {
            clearTimeout(timer);
            u.waiters.delete(done);
            resolve();
          };
          const timer = setTimeout(done, wait);
          u.waiters.add(() => {
            if (u.lines.length > from || u.ended) done();
          });
        });
      }
      return reply(200, { lines: u.lines.slice(from), ended: u.ended });
    }
    reply(404, { error: "unknown call" });
  } catch (e) {
    reply(500, { error: String(e && e.message) });
  }
});

server.listen(0, "127.0.0.1", () => {
  const env = { ...process.env, QS_SITE_BRIDGE: `127.0.0.1:${server.address().port}` };
  const run = spawn(wine, program, { stdio: "inherit", env });
  const finish = (code) => {
    for (const u of upstreams.values()) u.child.kill("SIGKILL");
    server.close();
    process.exit(code);
  };
  run.on("exit", (code, signal) => finish(code ?? (signal ? 1 : 0)));
  run.on("error", () => finish(127));
  for (const s of ["SIGINT", "SIGTERM"]) process.on(s, () => run.kill(s));
});
