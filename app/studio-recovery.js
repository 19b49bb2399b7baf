// Unsaved work kept with the host: while the project has unsaved edits, a recovery copy is
// written at most a second after any edit (also while a drag runs: the project as the press
// found it), at the end of a drag and when the page is hidden; at the next start the copies
// of studios that ended are offered back.

import { readProject } from "./studio-project.js";
import { STUDIO_MARKER_HEADER, STUDIO_MARKER_VALUE, androidSiteMode } from "./studio-service.js";
import { utf8Length } from "./studio-persistence.js";
import { copyText } from "./studio-recovery-copy.js";

export { RECOVERY_VERSION, copyText, partCount, recoveryText } from "./studio-recovery-copy.js";
export const JOURNAL_DELAY = 1000;
// Chromium refuses a keepalive request whose body is larger than this.
const KEEPALIVE_LIMIT = 65536;
// Copies sent and not yet answered, at most: a later one does not wait for the answer to an
// earlier one (the host keeps the newest by its time), but a host that stalls gets no pile.
const WRITES_IN_FLIGHT = 2;
// A frame that holds the page's thread longer than this also holds the worker's request
// (WebKit sends a worker's requests through the page's thread): the page then sends its
// copies itself, before the next frame can hold them.
const SLOW_FRAME = 100;
// The frames whose times make the guess of the next one's.
const FRAMES_KEPT = 8;

const NOT_KEPT = "Couldn't keep a recovery copy.";
const UNREADABLE = "A copy of unsaved work could not be read.";
const RESTORED = "Restored unsaved changes.";
const UNTITLED = "Untitled Game";

// The copier worker (studio-recovery-worker.js). `send(getProject, state)` reads the
// project on this thread and hands its records over as JSON text (cheaper to pass than
// the records themselves); the worker writes the project, makes the copy and sends it.
// Resolves to true when the host kept the copy, false when not, and undefined when the
// worker is unusable (it could not start or it failed), after which `usable()` is false.
export function recoveryCopier() {
  let worker = null;
  let broken = typeof Worker !== "function";
  let seq = 0;
  const calls = new Map();

  function stop() {
    broken = true;
    worker?.terminate();
    worker = null;
    for (const done of calls.values()) done(undefined);
    calls.clear();
  }

  function start() {
    try {
      worker = new Worker(new URL("./studio-recovery-worker.js", import.meta.url), { type: "module" });
    } catch {
      stop();
      return;
    }
    worker.addEventListener("message", ({ data }) => {
      const done = calls.get(data?.seq);
      calls.delete(data?.seq);
      done?.(data.ok === true);
    });
    worker.addEventListener("error", stop);
    worker.addEventListener("messageerror", stop);
  }

  return {
    usable: () => !broken,
    // Starts the worker ahead of the first copy, whose time would otherwise include the
    // worker's start.
    prepare() {
      if (!broken && worker === null) start();
    },
    send(getProject, { time, account, game }) {
      if (!broken && worker === null) start();
      if (broken) return Promise.resolve(undefined);
      let records;
      try {
        records = JSON.stringify(getProject());
      } catch {
        return Promise.resolve(false);
      }
      const gameRecord = game ? { id: game.id, name: game.name, revision: game.revision } : null;
      const id = ++seq;
      return new Promise((resolve) => {
        calls.set(id, resolve);
        worker.postMessage({ seq: id, records, state: { time, account: account ?? null, game: gameRecord } });
      });
    },
  };
}

// "12 Parts, changed 19 Dec 2026, 16:05"
export function copyDetail({ parts, time }, locale) {
  const when = new Date(time).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
  return `${parts} ${parts === 1 ? "Part" : "Parts"}, changed ${when}`;
}

function byId(id) {
  return document.getElementById(id);
}

async function recoveryCall(path, { method = "GET", body, keepalive = false } = {}) {
  const init = { method, headers: { [STUDIO_MARKER_HEADER]: STUDIO_MARKER_VALUE }, cache: "no-store", keepalive };
  if (body !== undefined) {
    init.body = body;
    init.headers["Content-Type"] = "application/json";
  }
  const response = await fetch("./service/" + path, init);
  if (!response.ok) {
    const error = new Error((await response.text().catch(() => "")).trim() || NOT_KEPT);
    error.status = response.status;
    throw error;
  }
  return response.status === 204 ? null : JSON.parse(await response.text());
}

// `persistence`: the record of connectStudioPersistence; `getProject()`: the project to keep,
// read without ending a drag.
export function connectStudioRecovery({ persistence, getProject, canvas }) {
  const marker = byId("studio-unsaved");
  const dialog = byId("studio-recovery-dialog");
  const list = byId("studio-recovery-list");
  const status = byId("studio-recovery-status");
  const later = byId("recovery-later");
  const enabled = !androidSiteMode() && typeof fetch === "function";

  let timer = null;
  let due = 0; // when the timer fires (performance.now())
  // How long a frame may hold this thread, from its start to the next task: the longest of
  // the last few frames (one frame's time is a poor guess of the next one's on a busy
  // machine). A frame that starts closer than that to the copy's time could hold the copy
  // past it.
  let frameCost = 0;
  let frameStart = 0;
  const frameCosts = [];
  const afterFrame = typeof MessageChannel === "function" ? new MessageChannel() : null;
  if (afterFrame)
    afterFrame.port1.onmessage = () => {
      frameCosts.push(performance.now() - frameStart);
      if (frameCosts.length > FRAMES_KEPT) frameCosts.shift();
      frameCost = Math.max(...frameCosts);
    };
  let queued = null; // "write" or "remove": the next call, waiting for its turn
  let writing = 0; // copies sent and not answered yet
  let removing = false; // a removal under way: every other call waits for it
  let copyTime = 0;
  let kept = false; // the host may hold a copy of this page's
  let failing = false; // "Couldn't keep a recovery copy." was shown and nothing worked since
  let releasePending = persistence.holdPending();
  let answering = false;
  const copier = recoveryCopier();

  function showMarker() {
    if (marker) marker.hidden = !persistence.unsaved();
  }

  // The edit count or the saved state changed: look once the current task is done, when
  // the persistence module has settled its own state.
  let looking = false;
  function update() {
    if (looking) return;
    looking = true;
    queueMicrotask(() => {
      looking = false;
      showMarker();
      if (!enabled) return;
      if (persistence.unsaved()) {
        if (timer === null) arm(JOURNAL_DELAY);
      } else {
        cancelTimer();
        if (kept || busy()) request("remove");
      }
    });
  }

  function arm(delay) {
    due = performance.now() + delay;
    timer = setTimeout(onTimer, delay);
  }

  // Called before each frame is drawn.
  function beforeFrame() {
    if (!enabled) return;
    frameStart = performance.now();
    if (timer !== null && due - frameStart <= frameCost) {
      cancelTimer();
      request("write");
    }
    afterFrame?.port2.postMessage(null);
  }

  function cancelTimer() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function onTimer() {
    timer = null;
    request("write");
  }

  // Writes now (end of a drag, page hidden), unless there is nothing unsaved.
  function writeNow(keepalive = false) {
    if (!enabled || !persistence.unsaved()) return;
    cancelTimer();
    if (keepalive && !removing) {
      // The page may be going: one request that outlives it, when small enough.
      const text = snapshot();
      if (text !== null) track(send(text, utf8Length(text) <= KEEPALIVE_LIMIT));
      return;
    }
    request("write");
  }

  // The copy's time, which orders copies at the host: later for every copy of this page,
  // even within one millisecond.
  function copyState() {
    copyTime = Math.max(Date.now(), copyTime + 1);
    return { time: copyTime, ...persistence.recoveryState() };
  }

  function snapshot() {
    try {
      return copyText(getProject(), copyState());
    } catch {
      return null;
    }
  }

  const busy = () => queued !== null || writing > 0 || removing;

  // A later request of the same kind replaces a queued one. Copies go out as soon as they
  // are asked for, up to WRITES_IN_FLIGHT at once; a removal waits for the copies under
  // way, and every call waits for a removal.
  function request(kind) {
    queued = kind;
    pump();
  }

  function pump() {
    while (queued !== null && !removing) {
      if (queued === "remove") {
        if (writing === 0) {
          queued = null;
          remove();
        }
        return;
      }
      if (writing >= WRITES_IN_FLIGHT) return;
      queued = null;
      write();
    }
  }

  // A write takes the state of now, not of when it was asked for.
  function write() {
    if (!persistence.unsaved()) return;
    if (!copier.usable() || frameCost > SLOW_FRAME) {
      const text = snapshot();
      if (text === null) fail();
      else track(send(text, false));
      return;
    }
    kept = true;
    track(
      copier.send(getProject, copyState()).then((ok) => {
        if (ok === true) failing = false;
        else if (ok === false) fail();
        // The worker failed: this page writes the copy itself, now and later.
        else return request("write");
      }),
    );
  }

  function track(sending) {
    writing += 1;
    const done = () => {
      writing -= 1;
      pump();
    };
    sending.then(done, done);
  }

  async function remove() {
    removing = true;
    try {
      await recoveryCall("recovery", { method: "DELETE" });
      kept = false;
    } catch {
      // Offered again at the next start, where it can be discarded.
    }
    removing = false;
    pump();
  }

  async function send(text, keepalive) {
    kept = true;
    try {
      await recoveryCall("recovery", { method: "PUT", body: text, keepalive });
      failing = false;
    } catch {
      fail();
    }
  }

  function fail() {
    if (failing) return;
    failing = true;
    persistence.say(NOT_KEPT);
  }

  // ---- the offer

  async function offer() {
    let answer;
    try {
      answer = await recoveryCall("recovery");
    } catch {
      finishOffer();
      return;
    }
    const copies = Array.isArray(answer?.copies) ? answer.copies : [];
    if (answer?.unreadable > 0) persistence.say(UNREADABLE);
    if (copies.length === 0) {
      finishOffer();
      return;
    }
    status.textContent = answer?.unreadable > 0 ? UNREADABLE : "";
    list.replaceChildren(...copies.map(row));
    answering = true;
    dialog.showModal();
    list.querySelector("button")?.focus();
  }

  function row(copy) {
    const item = document.createElement("li");
    item.dataset.copy = copy.id;
    const name = document.createElement("strong");
    name.textContent = typeof copy.name === "string" ? copy.name : UNTITLED;
    const detail = document.createElement("span");
    detail.textContent = copyDetail(copy);
    const restore = document.createElement("button");
    restore.type = "button";
    restore.textContent = "Restore";
    restore.addEventListener("click", () => restoreCopy(copy.id, item));
    const discard = document.createElement("button");
    discard.type = "button";
    discard.textContent = "Discard";
    discard.addEventListener("click", () => discardCopy(copy.id, item));
    const actions = document.createElement("div");
    actions.className = "dialog-actions";
    // Restore first: the dialog opens with it focused.
    actions.append(restore, discard);
    item.append(name, detail, actions);
    return item;
  }

  function setBusy(busy) {
    for (const button of dialog.querySelectorAll("button")) button.disabled = busy;
  }

  async function restoreCopy(id, item) {
    setBusy(true);
    let projectList, copy;
    try {
      copy = await recoveryCall("recovery/" + id);
      projectList = readProject(copy.project);
    } catch {
      setBusy(false);
      status.textContent = UNREADABLE;
      dropRow(item);
      return;
    }
    if (!persistence.restoreCopy(projectList, copy.game, copy.account)) {
      setBusy(false);
      return;
    }
    // The copy becomes this studio's own: written to its slot before the old one goes.
    cancelTimer();
    request("write");
    while (busy()) await new Promise((resolve) => setTimeout(resolve, 10));
    if (!failing) await recoveryCall("recovery/" + id, { method: "DELETE" }).catch(() => {});
    setBusy(false);
    closeOffer();
  }

  async function discardCopy(id, item) {
    setBusy(true);
    try {
      await recoveryCall("recovery/" + id, { method: "DELETE" });
    } catch (error) {
      if (error.status !== 404) {
        setBusy(false);
        status.textContent = error.message;
        return;
      }
    }
    setBusy(false);
    dropRow(item);
  }

  function dropRow(item) {
    item.remove();
    if (list.children.length === 0) closeOffer();
    else list.querySelector("button")?.focus();
  }

  function closeOffer() {
    if (dialog.open) dialog.close();
  }

  function finishOffer() {
    answering = false;
    const release = releasePending;
    releasePending = () => {};
    release();
  }

  if (dialog) {
    // Escape, "Decide later", Restore or the last Discard: the copies left stay for the
    // next start.
    dialog.addEventListener("close", () => {
      list.replaceChildren();
      if (answering) finishOffer();
      canvas?.focus({ preventScroll: true });
    });
    later?.addEventListener("click", closeOffer);
  }

  if (enabled) {
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") writeNow(true);
    });
    globalThis.addEventListener?.("pagehide", () => writeNow(true));
  }

  return {
    update,
    beforeFrame,
    // Outside the pointer event that ended the drag.
    dragEnded: () => setTimeout(() => writeNow(false), 0),
    start() {
      showMarker();
      if (enabled) copier.prepare();
      if (enabled && dialog) offer();
      else finishOffer();
    },
  };
}
