// A scripted HTTPS upstream for tests: answers what a test plans, including what a good
// site never does (redirects, huge or endless bodies, odd cookies, stalls, dropped
// connections, gzip).
//
//   node tests/site/scripted.mjs [--certs DIR]
//
// stdout: first {"origin", "port", "ca"}; then one JSON line per event:
//   {"event":"tls"}  a TLS handshake
//   {"event":"request", method, url, headers (raw pairs), bodyLength, body (first 4096
//    bytes as text), complete (false when the request body broke off)}
//   {"event":"closed", method, url, finished}  an exchange ended (finished: answered whole)
//   {"event":"ok"}   a control line was applied
// stdin: one JSON control line at a time:
//   {"plan": {"METHOD /path?query": answer, ...}}  replaces the plan
//   {"release": true}                               lets every held answer go
// An answer: {status, headers: [[name, value], ...], body: text, repeat: [text, count],
//   gzip: bool, stall: bool (never answer), hold: bool (answer after release),
//   dropAfter: bytes (declare the full length, send that many, then cut the connection),
//   endless: bool (a chunked body that never ends), reset: bool (cut the connection
//   without answering), interim: bool (a 102 answer first), closeAfter: bool (close the
//   connection after the answer without announcing it)}
import { readFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";
import { createInterface } from "node:readline";
import { gzipSync } from "node:zlib";

import { ensureCerts } from "./certs.mjs";

const args = process.argv.slice(2);
const certs = ensureCerts(args[0] === "--certs" ? path.resolve(args[1]) : undefined);
const emit = (e) => process.stdout.write(JSON.stringify(e) + "\n");

let plan = {};
let held = [];

const server = https.createServer({
  cert: readFileSync(certs.cert),
  key: readFileSync(certs.key),
  keepAliveTimeout: 30000,
});
server.on("secureConnection", () => emit({ event: "tls" }));

function bodyOf(answer) {
  if (answer.repeat) return Buffer.from(String(answer.repeat[0]).repeat(answer.repeat[1]));
  return Buffer.from(answer.body ?? "");
}

function answer(res, a) {
  if (a.interim) res.writeProcessing();
  if (a.closeAfter) {
    const socket = res.socket; // detached from the answer once it is sent
    res.on("finish", () => socket?.destroy());
  }
  const headers = [];
  for (const [k, v] of a.headers ?? []) headers.push(k, v);
  const status = a.status ?? 200;
  if (a.endless) {
    res.writeHead(status, headers);
    const chunk = Buffer.alloc(16384, "e");
    const pump = () => {
      while (!res.destroyed && res.write(chunk));
    };
    res.on("drain", pump);
    pump();
    return;
  }
  let body = bodyOf(a);
  if (a.gzip) {
    body = gzipSync(body);
    headers.push("Content-Encoding", "gzip");
  }
  if (a.dropAfter !== undefined) {
    headers.push("Content-Length", String(body.length));
    res.writeHead(status, headers);
    res.write(body.subarray(0, a.dropAfter), () => setTimeout(() => res.socket?.destroy(), 50));
    return;
  }
  headers.push("Content-Length", String(body.length));
  res.writeHead(status, headers);
  res.end(body);
}

server.on("request", (req, res) => {
  res.on("close", () => emit({ event: "closed", method: req.method, url: req.url, finished: res.writableFinished }));
  const chunks = [];
  let length = 0;
  let ended = false;
  req.on("data", (c) => {
    length += c.length;
    if (length - c.length < 4096) chunks.push(c);
  });
  let reported = false;
  const done = () => {
    if (reported) return;
    reported = true;
    const body = Buffer.concat(chunks).subarray(0, 4096).toString("utf8");
    emit({
      event: "request",
      method: req.method,
      url: req.url,
      headers: req.rawHeaders,
      bodyLength: length,
      body,
      complete: ended,
    });
    if (!ended) return;
    const a = plan[`${req.method} ${req.url}`];
    if (!a) {
      res.writeHead(404, { "Content-Type": "application/json" }).end('{"error":"unplanned"}');
    } else if (a.reset) {
      req.socket.destroy();
    } else if (a.stall) {
      // never answers
    } else if (a.hold) {
      held.push(() => answer(res, a));
    } else {
      answer(res, a);
    }
  };
  req.on("end", () => {
    ended = true;
    done();
  });
  req.on("aborted", done);
  req.on("error", () => {});
});

createInterface({ input: process.stdin })
  .on("line", (line) => {
    const msg = JSON.parse(line);
    if (msg.plan) plan = msg.plan;
    if (msg.release) {
      const go = held;
      held = [];
      for (const f of go) f();
    }
    emit({ event: "ok" });
  })
  .on("close", () => {
    server.closeAllConnections();
    server.close();
    process.exit(0);
  });

server.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  emit({ origin: `https://localhost:${port}`, port, ca: certs.ca });
});
