import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { pbkdf2Sync } from "node:crypto";
import { studioRequest, passwordProof } from "../../app/studio-service.js";

const UNREACHABLE = "Couldn't reach the Quarro server.";

let calls;
let answer;
beforeEach(() => {
  calls = [];
  answer = () => new Response("{}", { status: 200 });
  globalThis.fetch = async (url, init) => {
    calls.push({ url, init });
    return answer();
  };
});
afterEach(() => {
  delete globalThis.fetch;
  delete globalThis.location;
  delete globalThis.localStorage;
});

describe("studioRequest", () => {
  test("sends the marker header, no-store and JSON bodies to ./service/", async () => {
    await studioRequest("preferences", { method: "PUT", data: { controls: { mouse: 2 } }, account: "Ada" });
    await studioRequest("session");
    await studioRequest("session", { account: "" });
    const [put, get, unnamed] = calls;
    assert.equal(put.url, "./service/preferences");
    assert.equal(put.init.method, "PUT");
    assert.equal(put.init.cache, "no-store");
    assert.equal(put.init.body, '{"controls":{"mouse":2}}');
    assert.deepEqual(put.init.headers, {
      "X-Quarro-Studio": "1",
      "Content-Type": "application/json",
      "X-Quarro-Account": "Ada",
    });
    assert.equal(get.init.method, "GET");
    assert.equal(get.init.body, undefined);
    assert.deepEqual(get.init.headers, { "X-Quarro-Studio": "1" });
    assert.deepEqual(unnamed.init.headers, { "X-Quarro-Studio": "1" });
  });

  test("parses a successful answer and gives null for 204 without reading it", async () => {
    answer = () => new Response('{"id":"a","list":[1,2]}', { status: 200 });
    assert.deepEqual(await studioRequest("games/a"), { id: "a", list: [1, 2] });
    answer = () => ({ status: 204, text: () => assert.fail("the body of a 204 was read") });
    assert.equal(await studioRequest("logout", { method: "POST" }), null);
    assert.equal(await studioRequest("session"), null);
    answer = () => new Response("<html>", { status: 200 });
    await assert.rejects(studioRequest("session"), SyntaxError);
  });

  test("turns error answers into errors with the shown message and the status", async () => {
    const cases = [
      [400, '{"error":"Name already taken."}', "Name already taken."],
      [
        503,
        "Couldn't reach the Quarro server. Check that the site is running.\n",
        "Couldn't reach the Quarro server. Check that the site is running.",
      ],
      [401, "  Log in to access your saved build.\r\n", "Log in to access your saved build."],
      [500, "", UNREACHABLE],
      [502, " \n ", UNREACHABLE],
      [409, '{"error":""}', UNREACHABLE],
      [400, '{"detail":"Bad name."}', '{"detail":"Bad name."}'],
      [400, '{"error":null}', '{"error":null}'],
      [404, '["error"]', '["error"]'],
      [422, '{"error":7}', "7"],
      [422, '{"error":false}', "false"],
      [400, '{"error":{"field":"name"}}', '{"field":"name"}'],
      [400, '{"error":["Too long."]}', '["Too long."]'],
      [301, "Moved.", "Moved."],
    ];
    for (const [status, body, message] of cases) {
      answer = () => new Response(body, { status });
      await assert.rejects(studioRequest("games"), (error) => {
        assert.equal(error.message, message, `body ${JSON.stringify(body)}`);
        assert.equal(error.status, status);
        return true;
      });
    }
  });

  test("an answer whose body cannot be read still gives the fallback message", async () => {
    answer = () => ({ status: 500, text: () => Promise.reject(new TypeError("network error")) });
    await assert.rejects(studioRequest("games"), { message: UNREACHABLE, status: 500 });
  });

  test("a network failure rejects with the platform error", async () => {
    const failure = new TypeError("Failed to fetch");
    globalThis.fetch = () => Promise.reject(failure);
    await assert.rejects(studioRequest("session"), (error) => error === failure);
  });
});

describe("Android site mode", () => {
  function useStorage() {
    const items = new Map();
    globalThis.localStorage = {
      getItem: (k) => (items.has(k) ? items.get(k) : null),
      setItem: (k, v) => items.set(k, String(v)),
    };
    return items;
  }

  test("keeps the preferences in local storage without any request", async () => {
    globalThis.location = { hostname: "quarro.example", pathname: "/android-studio/index.html" };
    const items = useStorage();
    assert.deepEqual(await studioRequest("preferences"), {});
    const document = { controls: { mouse: 3 }, bindings: { save: "" } };
    assert.equal(await studioRequest("preferences", { method: "PUT", data: document }), null);
    assert.equal(items.get("quarro-studio-controls"), JSON.stringify(document));
    assert.deepEqual(await studioRequest("preferences"), document);
    assert.equal(calls.length, 0);
  });

  test("calls the site API without the marker header", async () => {
    globalThis.location = { hostname: "quarro.example", pathname: "/android-studio/" };
    useStorage();
    await studioRequest("login", { method: "POST", data: { username: "ada" } });
    assert.equal(calls[0].url, "/api/login");
    assert.deepEqual(calls[0].init.headers, { "Content-Type": "application/json" });
  });

  test("needs both the site host and the path", async () => {
    for (const [hostname, pathname] of [
      ["quarro.example", "/studio/"],
      ["127.0.0.1", "/android-studio/"],
      ["evil.example", "/android-studio/"],
    ]) {
      calls = [];
      globalThis.location = { hostname, pathname };
      await studioRequest("preferences");
      assert.equal(calls[0].url, "./service/preferences", `${hostname}${pathname}`);
      assert.equal(calls[0].init.headers["X-Quarro-Studio"], "1");
    }
  });
});

describe("passwordProof", () => {
  const reference = (username, password) =>
    pbkdf2Sync(
      Buffer.from(password, "utf8"),
      Buffer.from("mintgrove.invalid/u/k9m2/" + username, "utf8"),
      600000,
      32,
      "sha256",
    ).toString("base64url");

  test("matches an independent PBKDF2-HMAC-SHA-256 derivation", async () => {
    const proof = await passwordProof("  Ada_Lovelace\t", "pässwörd ✓");
    assert.equal(proof, reference("ada_lovelace", "pässwörd ✓"));
    assert.match(proof, /^[A-Za-z0-9_-]{43}$/);
  });

  test("ignores case and surrounding space of the username, not of the password", async () => {
    const [a, b, c, d] = await Promise.all([
      passwordProof("Builder42", "hunter2"),
      passwordProof(" builder42 ", "hunter2"),
      passwordProof("builder42", "hunter3"),
      passwordProof("builder42", "Hunter2"),
    ]);
    assert.equal(a, b);
    assert.notEqual(a, c);
    assert.notEqual(a, d);
    for (const proof of [a, c, d]) assert.doesNotMatch(proof, /[+/=]/);
  });
});
