// The reference game site: the HTTPS API that the studio's account proxy talks to, with
// accounts, the sign-in cookie, Games with revisions and the mesh library. Used by the
// host tests, the page's end-to-end tests, the benchmark and local trials.
//
//   node tests/site/server.mjs [--port N] [--host ADDR] [--certs DIR] [--accounts FILE]
//                              [--page-size N] [--events]
//
// Prints one JSON line {"origin", "port", "ca"} once it listens. With --events it also
// prints one JSON line per TLS handshake and per request (tests read them).
import { randomBytes } from "node:crypto";
import { existsSync, fstatSync, readFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { loadAccounts, normalUsername, proofMatches } from "./accounts.mjs";
import { ensureCerts, ROOT } from "./certs.mjs";
import { tangleMesh } from "./dense-mesh.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const COOKIE = "__Host-quarro";
export const GAME_LIMIT = 1800000;
const LOGIN_LIMIT = 4096;
const GAME_ID = /^[a-f0-9]{32}$/;
const MESH_ID = /^[1-9][0-9]{0,14}$/;
const NAME_LIMIT = 200;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Builds every mesh of the library from its OBJ fixture with the page's own reader.
export async function loadMeshLibrary(dir = path.join(HERE, "meshes")) {
  const { parseOBJ, CUBE_OBJ } = await import(pathToFileURL(path.join(ROOT, "app", "mesh-format.js")).href);
  const list = JSON.parse(readFileSync(path.join(dir, "library.json"), "utf8"));
  return list.map((m) => {
    // `generated` names a mesh made in memory (too large for a fixture file).
    const generated = { tangle: tangleMesh }[m.generated];
    const geometry = generated
      ? generated()
      : parseOBJ(m.file ? readFileSync(path.join(dir, m.file), "utf8") : CUBE_OBJ);
    return { id: m.id, name: m.name, description: m.description || "", json: JSON.stringify(geometry) };
  });
}

function sessionToken() {
  return randomBytes(32).toString("base64url"); // 43 characters
}

function readCookie(header, name) {
  for (const part of String(header || "").split(";")) {
    const eq = part.indexOf("=");
    if (eq > 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return "";
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > limit) {
        req.pause();
        reject(new HttpError(413, "This request is too large."));
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

async function readJson(req, limit) {
  if (!String(req.headers["content-type"] || "").startsWith("application/json")) throw new HttpError(415, "Send JSON.");
  const body = await readBody(req, limit);
  try {
    return JSON.parse(body.toString("utf8"));
  } catch {
    throw new HttpError(400, "The request body is not valid JSON.");
  }
}

export async function startSite({
  port = 0,
  host = "127.0.0.1",
  certDir,
  accountsFile = path.join(HERE, "fixtures", "accounts.json"),
  pageSize = 20,
  onEvent = null,
} = {}) {
  const certs = ensureCerts(certDir);
  const meshes = await loadMeshLibrary();
  const accounts = new Map(loadAccounts(accountsFile).map((a) => [normalUsername(a.username), a]));
  const sessions = new Map(); // token -> username
  const games = new Map(); // id -> { owner, name, revision, game, seq }
  let seq = 0;
  const holds = new Set(); // requests that tests keep waiting (hold())

  const server = https.createServer({
    cert: readFileSync(certs.cert),
    key: readFileSync(certs.key),
    keepAliveTimeout: 15000,
  });
  server.on("secureConnection", () => onEvent?.({ event: "tls" }));

  function sessionUser(req) {
    return sessions.get(readCookie(req.headers.cookie, COOKIE)) || null;
  }

  // Games calls need a signed-in account; a named account must be the signed-in one.
  function requireUser(req) {
    const user = sessionUser(req);
    if (!user) throw new HttpError(401, "Log in to access your saved build.");
    const named = req.headers["x-quarro-account"];
    if (named !== undefined && normalUsername(named) !== normalUsername(user)) {
      throw new HttpError(401, "You are signed in as another account.");
    }
    return user;
  }

  const routes = {
    "POST /api/login": async (req) => {
      const body = await readJson(req, LOGIN_LIMIT);
      const account = accounts.get(normalUsername(body?.username ?? ""));
      if (!account || !proofMatches(account, body?.proof)) throw new HttpError(401, "Wrong username or password.");
      const token = sessionToken();
      sessions.set(token, account.username);
      return {
        status: 200,
        headers: { "Set-Cookie": `${COOKIE}=${token}; Secure; HttpOnly; Path=/; SameSite=Strict` },
        json: { username: account.username },
      };
    },
    "GET /api/session": async (req) => ({ json: { username: sessionUser(req) } }),
    "POST /api/logout": async (req) => {
      sessions.delete(readCookie(req.headers.cookie, COOKIE));
      return {
        status: 204,
        headers: { "Set-Cookie": `${COOKIE}=; Secure; HttpOnly; Path=/; SameSite=Strict; Max-Age=0` },
      };
    },
    "GET /api/games": async (req, url) => {
      const user = requireUser(req);
      let before = Infinity;
      const cursor = url.searchParams.get("before");
      if (cursor) {
        const m = /^g([0-9]{1,15})$/.exec(Buffer.from(cursor, "base64url").toString("utf8"));
        if (!m) throw new HttpError(400, "This page of Games does not exist.");
        before = Number(m[1]);
      }
      const mine = [...games.entries()]
        .filter(([, g]) => g.owner === user && g.seq < before)
        .sort((a, b) => b[1].seq - a[1].seq);
      const page = mine.slice(0, pageSize);
      const next = mine.length > pageSize ? Buffer.from("g" + page[page.length - 1][1].seq).toString("base64url") : "";
      return { json: { games: page.map(([id, g]) => ({ id, name: g.name })), next } };
    },
    "GET /api/meshes": async (req, url) => {
      const q = (url.searchParams.get("q") || "").trim().toLowerCase();
      const found = meshes.filter(
        (m) => !q || m.id === q || m.name.toLowerCase().includes(q) || m.description.toLowerCase().includes(q),
      );
      return { json: { meshes: found.map(({ id, name, description }) => ({ id, name, description })) } };
    },
  };

  async function gameRoute(req, id) {
    const user = requireUser(req);
    if (req.method === "GET") {
      const stored = games.get(id);
      if (!stored || stored.owner !== user) throw new HttpError(404, "This Game does not exist.");
      return { json: { id, name: stored.name, revision: stored.revision, game: stored.game } };
    }
    const body = await readJson(req, GAME_LIMIT);
    // Looked up only now: another save may have landed while this body arrived.
    const stored = games.get(id);
    const { revision, name, game } = body || {};
    if (!Number.isSafeInteger(revision) || revision < 0) throw new HttpError(400, "The revision is missing.");
    if (typeof name !== "string" || !name.trim() || name.length > NAME_LIMIT)
      throw new HttpError(400, "Give the Game a name.");
    if (!game || typeof game !== "object" || Array.isArray(game)) throw new HttpError(400, "The Game is missing.");
    if (stored && stored.owner !== user) throw new HttpError(403, "This Game belongs to another account.");
    if ((stored ? stored.revision : 0) !== revision) {
      throw new HttpError(409, "This Game changed or was deleted since you opened it.");
    }
    const saved = { owner: user, name, revision: revision + 1, game, seq: ++seq };
    games.set(id, saved);
    return { json: { id, name, revision: saved.revision } };
  }

  async function handle(req, res) {
    const url = new URL(req.url, "https://site.invalid");
    onEvent?.({ event: "request", method: req.method, url: req.url, headers: req.rawHeaders });
    for (const hold of [...holds]) {
      if (hold.matches(req.method, req.url)) {
        holds.delete(hold);
        hold.arrive();
        await hold.released;
      }
    }
    const origin = req.headers.origin;
    if (
      req.method !== "GET" &&
      req.method !== "HEAD" &&
      origin !== undefined &&
      origin !== `https://${req.headers.host}`
    ) {
      throw new HttpError(403, "Cross-site requests are refused.");
    }
    const route = routes[`${req.method} ${url.pathname}`];
    if (route) return route(req, url);
    let m = /^\/api\/games\/([^/]+)$/.exec(url.pathname);
    if (m && (req.method === "GET" || req.method === "PUT")) {
      if (!GAME_ID.test(m[1])) throw new HttpError(404, "This Game does not exist.");
      return gameRoute(req, m[1]);
    }
    m = /^\/api\/meshes\/([^/]+)$/.exec(url.pathname);
    if (m && req.method === "GET") {
      const mesh = MESH_ID.test(m[1]) && meshes.find((x) => x.id === m[1]);
      if (!mesh) throw new HttpError(404, `Mesh ${m[1]} is not in the library.`);
      if (mesh.encodedBody)
        return { status: mesh.status, raw: mesh.encodedBody, headers: { "Content-Encoding": mesh.contentEncoding } };
      return { status: mesh.status, raw: mesh.json };
    }
    if (url.pathname.startsWith("/api/")) throw new HttpError(404, "No such API call.");
    throw new HttpError(404, "Not found.");
  }

  server.on("request", (req, res) => {
    handle(req, res).then(
      (out) => {
        const status = out.status || 200;
        const headers = { "Cache-Control": "no-store", ...out.headers };
        if (status === 204) {
          res.writeHead(204, headers).end();
          return;
        }
        const text = out.raw ?? JSON.stringify(out.json);
        res.writeHead(status, {
          ...headers,
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(text),
        });
        res.end(text);
      },
      (err) => {
        const status = err instanceof HttpError ? err.status : 500;
        const text = JSON.stringify({ error: err instanceof HttpError ? err.message : "The site failed." });
        const headers = { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) };
        if (status === 413) headers.Connection = "close"; // the rest of the body is not read
        res.writeHead(status, headers);
        res.end(text);
        if (!(err instanceof HttpError)) console.error(err);
      },
    );
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  const actual = server.address().port;
  return {
    origin: `https://localhost:${actual}`,
    port: actual,
    ca: certs.ca,
    server,
    // The mesh library, open to tests: an entry may carry any `json` text and a `status`,
    // as a faulty site would answer, or `encodedBody` bytes sent as they are with the
    // Content-Encoding `contentEncoding` (compressed answers, gzip bombs).
    meshes,
    // Test hooks. storeGame puts any value under a Game id, as a site with a damaged or
    // foreign Game would hold it; storedGame reads what a save left.
    storeGame(id, { owner, name = "Stored", revision = 1, game }) {
      games.set(id, { owner, name, revision, game, seq: ++seq });
    },
    storedGame: (id) => games.get(id),
    // Keeps the next request that `matches(method, url)` waiting until release() is called;
    // `arrived` resolves when it came in.
    hold(matches) {
      let arrive;
      let release;
      const arrived = new Promise((resolve) => {
        arrive = resolve;
      });
      const released = new Promise((resolve) => {
        release = resolve;
      });
      holds.add({ matches, arrive, released });
      return { arrived, release };
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--port") out.port = Number(value());
    else if (a === "--host") out.host = value();
    else if (a === "--certs") out.certDir = path.resolve(value());
    else if (a === "--accounts") out.accountsFile = path.resolve(value());
    else if (a === "--page-size") out.pageSize = Number(value());
    else if (a === "--events") out.onEvent = (e) => process.stdout.write(JSON.stringify(e) + "\n");
    else throw new Error(`unknown option ${a}`);
  }
  if (out.accountsFile && !existsSync(out.accountsFile)) throw new Error(`no accounts file ${out.accountsFile}`);
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  try {
    const site = await startSite(parseArgs(process.argv.slice(2)));
    process.stdout.write(JSON.stringify({ origin: site.origin, port: site.port, ca: site.ca }) + "\n");
    const stop = () => site.close().then(() => process.exit(0));
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
    const input = fstatSync(0);
    if (input.isFIFO() || input.isSocket()) {
      // started by a test: ends with its parent
      process.stdin.on("end", stop);
      process.stdin.resume();
    }
  } catch (e) {
    console.error(`site: ${e.message}`);
    process.exit(1);
  }
}
