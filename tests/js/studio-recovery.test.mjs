// The journal's timing against a page thread held by its frames: a copy that falls due
// within the time the last frame held the thread is sent before the next frame, not after.
import { test } from "node:test";
import assert from "node:assert/strict";

const settle = (ms) => new Promise((r) => setTimeout(r, ms));
const busy = (ms) => {
  const end = performance.now() + ms;
  while (performance.now() < end);
};

// No worker in Node: the journal writes the copy itself, through fetch.
const puts = [];
globalThis.document = { getElementById: () => null, addEventListener() {} };
// A message to the next task, as in a page (Node's own channel would keep the process alive).
globalThis.MessageChannel = class {
  port1 = { onmessage: null };
  port2 = { postMessage: () => setTimeout(() => this.port1.onmessage?.({})) };
};
globalThis.fetch = async (url, init) => {
  puts.push({ url, init });
  return { ok: true, status: 204, text: async () => "" };
};
const { connectStudioRecovery, JOURNAL_DELAY } = await import("../../app/studio-recovery.js");

function journal() {
  const persistence = {
    holdPending: () => () => {},
    unsaved: () => true,
    recoveryState: () => ({ account: null, game: null }),
    say() {},
  };
  return connectStudioRecovery({ persistence, getProject: () => [] });
}

for (const { name, frameMs, sentBeforeFrame } of [
  {
    name: "a frame that held the thread longer than is left: the copy goes before the next frame",
    frameMs: 500,
    sentBeforeFrame: true,
  },
  { name: "quick frames: the copy waits for its second", frameMs: 0, sentBeforeFrame: false },
]) {
  test(name, async () => {
    puts.length = 0;
    const recovery = journal();
    recovery.update(); // an edit: the copy falls due a second from now
    const edited = performance.now();
    await settle(0);
    // A frame, and the time it holds the thread.
    recovery.beforeFrame();
    busy(frameMs);
    await settle(0);
    // The next frame, 400 ms before the copy's time (or less, on a busy machine).
    await settle(Math.max(0, JOURNAL_DELAY - 400 - (performance.now() - edited)));
    recovery.beforeFrame();
    assert.equal(puts.length, sentBeforeFrame ? 1 : 0);
    await settle(600);
    assert.equal(puts.length, 1, "one copy in all");
    assert.equal(puts[0].init.method, "PUT");
  });
}
