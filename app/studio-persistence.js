// The File menu and the account: signing in and out, Games saved to and opened from the
// game site, .qrro files, and the questions asked before unsaved edits are lost.

import { MAX_PROJECT_BYTES, defaultProject, readProject, writeProject } from "./studio-project.js";
import { passwordProof, studioRequest } from "./studio-service.js";
import { HIDDEN_CHARACTERS, shownName } from "./shown-text.js";

export const GAME_UPLOAD_LIMIT = 1800000;
export const GAME_ID = /^[0-9a-f]{32}$/;
export const FILE_COMMANDS = ["new", "save", "save-as", "open", "load", "import", "export"];

const LOG_IN_FIRST = "Log in to save or open your Games.";
const EXPIRED = "Your session expired. Log in again.";
const CONFLICT = "This Game changed or was deleted. Open it again before saving.";
const INVALID_FILE = "This .qrro file is invalid.";
const GAME_TOO_LARGE = "This Game is too large. You can export it as a .qrro file.";
const NOT_QRRO = "Choose a .qrro file.";
const EXPORTED = "Game exported.";
const EXPORT_FAILED = "Couldn't export the Game.";
const PROJECT_TOO_LARGE = "This project is too large.";
const INVALID_GAME = "Invalid Quarro project.";
const UNREACHABLE = "Couldn't reach the Quarro server.";
const ASK_OPEN = "Replace your unsaved changes with the saved Game?";
const ASK_NEW = "Start a new Game and discard unsaved changes?";
const ASK_IMPORT = "Replace the current Game with this file?";
const ASK_LOG_OUT = "Log out and discard unsaved changes?";

// The game named by a "?game=" query, or null; anything but 32 lower-case hex digits is ignored.
export function pendingGameOf(search) {
  const value = new URLSearchParams(search).get("game");
  return value !== null && GAME_ID.test(value) ? value : null;
}

export function freshGameId() {
  return globalThis.crypto.randomUUID().replaceAll("-", "");
}

export function isQrroName(name) {
  return typeof name === "string" && name.toLowerCase().endsWith(".qrro");
}

// The longest file name that the usual file systems take, in bytes of UTF-8.
const MAX_FILE_NAME_BYTES = 255;

// Windows refuses these nine characters in file names; control characters and the marks
// that reorder text never reach one either (HIDDEN_CHARACTERS), and the name is cut at a
// character so that it fits with its extension.
export function exportFileName(name) {
  let safe = String(name ?? "Game")
    .replace(/[<>:"/\\|?*]/g, "_")
    .replace(HIDDEN_CHARACTERS, "_");
  if (safe === "") safe = "Game";
  const room = MAX_FILE_NAME_BYTES - utf8Length(".qrro");
  let bytes = 0;
  let end = 0;
  for (const character of safe) {
    bytes += utf8Length(character);
    if (bytes > room) break;
    end += character.length;
  }
  return safe.slice(0, end) + ".qrro";
}

// Bytes of `text` in UTF-8, without encoding it; a lone surrogate counts as U+FFFD.
// Project text is mostly ASCII: the scan starts at the first other character.
export function utf8Length(text) {
  const first = text.search(/[^\x00-\x7f]/);
  if (first < 0) return text.length;
  let bytes = text.length;
  for (let i = first; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x80) continue;
    if (code < 0x800) {
      bytes += 1;
    } else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
      const low = text.charCodeAt(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        bytes += 2; // four bytes for two code units
        i += 1;
        continue;
      }
      bytes += 2;
    } else {
      bytes += 2;
    }
  }
  return bytes;
}

// The save call's body as sent and its size in UTF-8 bytes; keys in the order the site
// documents. Serialised once: the size check and the request share the text.
export function saveBody(revision, name, game) {
  const text = JSON.stringify({ revision, name, game });
  return { text, bytes: utf8Length(text) };
}

// The size rules, limits included: a save body of at most GAME_UPLOAD_LIMIT UTF-8 bytes;
// a .qrro file, imported (its size) or exported (its text's UTF-8 length), of at most
// MAX_PROJECT_BYTES.
export const uploadFits = (bytes) => bytes <= GAME_UPLOAD_LIMIT;
export const projectFileFits = (bytes) => bytes <= MAX_PROJECT_BYTES;

// A Game answer as far as the page relies on it; the document itself is read separately.
function gameAnswer(answer) {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return null;
  const { id, name, revision } = answer;
  if (typeof id !== "string" || !GAME_ID.test(id) || typeof name !== "string") return null;
  if (!Number.isSafeInteger(revision) || revision < 0) return null;
  return { id, name, revision };
}

function fail(message) {
  throw new Error(message);
}

function byId(id) {
  return document.getElementById(id);
}

export function connectStudioPersistence({ getProject, replaceProject, editCount, canvas, onStateChange }) {
  const fileMenu = byId("build-file-menu");
  const fileInput = byId("build-file-input");
  const saveStatus = byId("build-save-status");
  const member = byId("studio-member");
  const loginButton = byId("studio-login");
  const logoutButton = byId("studio-logout");
  const loginDialog = byId("studio-login-dialog");
  const loginForm = byId("studio-login-form");
  const loginMessage = byId("studio-login-message");
  const loginSubmit = byId("studio-login-submit");
  const loginCancel = byId("studio-login-cancel");
  const nameDialog = byId("studio-game-name");
  const nameForm = nameDialog.querySelector("form");
  const nameCancel = byId("game-name-cancel");
  const picker = byId("studio-game-picker");
  const gameList = byId("studio-games");
  const pickerStatus = byId("studio-games-status");
  const moreButton = byId("game-picker-more");
  const pickerClose = byId("game-picker-close");

  let account = null;
  let current = null;
  let revision = 0;
  let pending = pendingGameOf(globalThis.location?.search ?? "");
  let nextCursor = "";
  let working = false;
  let savedCount = 0;
  // Raised whenever the picker closes, so that a page asked for an earlier opening is dropped.
  let pickerRound = 0;
  // Exports handed to the browser. The Linux window reports one that gave no file by the
  // event "quarro-download-failed" on the page's window.
  let exportsUnder = 0;
  globalThis.addEventListener?.("quarro-download-failed", () => {
    if (exportsUnder === 0) return;
    exportsUnder--;
    say(EXPORT_FAILED);
  });
  // A restored copy's Game, taken up again when its account signs in (a sign-in forgets
  // the current Game otherwise); cleared by anything that sets the project's Game.
  let restored = null;
  // While held, a deep link's Game waits (the recovery offer is answered first).
  let pendingHolds = 0;

  const android = () => globalThis.QuarroAndroid !== undefined && globalThis.QuarroAndroid !== null;
  const unsaved = () => editCount() !== savedCount;
  const say = (text) => {
    saveStatus.textContent = text;
  };
  const focusViewport = () => canvas.focus({ preventScroll: true });
  const closeMenu = () => {
    fileMenu.open = false;
  };
  const closePicker = () => {
    if (picker.open) picker.close();
  };

  function replace(list) {
    replaceProject(list, { privateReset: true });
  }

  function setAccount(username) {
    account = username;
    current = null;
    revision = 0;
    if (restored && restored.account === username) {
      current = { id: restored.id, name: restored.name };
      revision = restored.revision;
    }
    closePicker();
    loginButton.hidden = true;
    logoutButton.hidden = false;
    member.hidden = false;
    member.textContent = username;
  }

  // Signs the account out on the page. `keepProject` leaves the project on screen as unsaved
  // work, for a sign-in that ended on the site while the user still had edits to save.
  function localSignOut({ keepProject = false } = {}) {
    account = null;
    current = null;
    revision = 0;
    closePicker();
    loginButton.hidden = false;
    logoutButton.hidden = true;
    member.hidden = true;
    member.textContent = "";
    if (keepProject) return;
    replace(defaultProject());
    savedCount = editCount();
    restored = null;
    onStateChange?.();
  }

  function openLogin() {
    if (working || account) return;
    loginMessage.textContent = "";
    loginForm.reset();
    if (!loginDialog.open) loginDialog.showModal();
    loginForm.elements.username.focus();
  }

  async function guarded(operation, needsAccount) {
    closeMenu();
    if (working) return;
    if (needsAccount && !account) {
      say(LOG_IN_FIRST);
      openLogin();
      return;
    }
    working = true;
    try {
      await operation();
    } catch (error) {
      if (needsAccount && error?.status === 401) {
        // The project stays: the user can sign in again and save it, or export it.
        localSignOut({ keepProject: true });
        say(EXPIRED);
      } else if (needsAccount && error?.status === 409) {
        say(CONFLICT);
      } else if (error instanceof SyntaxError) {
        say(INVALID_FILE);
      } else if (error instanceof RangeError) {
        // A document nested too deeply for the reader.
        say(INVALID_FILE);
      } else {
        say(String(error?.message || UNREACHABLE));
      }
    } finally {
      working = false;
      if (!loginDialog.open) focusViewport();
    }
  }

  function store(id, name, sentRevision) {
    return guarded(async () => {
      const game = writeProject(getProject());
      const count = editCount();
      const { text, bytes } = saveBody(sentRevision, name, game);
      if (!uploadFits(bytes)) fail(GAME_TOO_LARGE);
      const saved = gameAnswer(await studioRequest("games/" + id, { method: "PUT", json: text, account }));
      if (!saved) fail(UNREACHABLE);
      current = { id: saved.id, name: saved.name };
      revision = saved.revision;
      savedCount = count;
      restored = null;
      onStateChange?.();
      say(`Saved "${shownName(saved.name)}".`);
    }, true);
  }

  function openGame(id) {
    return guarded(async () => {
      const answer = await studioRequest("games/" + id, { account });
      const game = gameAnswer(answer);
      if (!game) fail(INVALID_GAME);
      if (unsaved() && !globalThis.confirm(ASK_OPEN)) return;
      // A document that cannot be read ends the open here, before anything was replaced.
      replace(readProject(answer.game));
      current = { id: game.id, name: game.name };
      revision = game.revision;
      savedCount = editCount();
      restored = null;
      onStateChange?.();
      closePicker();
      say(`Opened "${shownName(game.name)}".`);
    }, true);
  }

  function save() {
    if (working) return;
    if (!account) {
      openLogin();
      return;
    }
    if (!current) {
      askName();
      return;
    }
    store(current.id, current.name, revision);
  }

  function saveAsNew() {
    if (working) return;
    if (!account) {
      openLogin();
      return;
    }
    askName();
  }

  function askName() {
    nameForm.reset();
    if (!nameDialog.open) nameDialog.showModal();
  }

  function openPicker() {
    if (working || picker.open) return;
    if (!account) {
      openLogin();
      return;
    }
    picker.showModal();
    loadGames(true);
  }

  async function loadGames(first) {
    if (first) {
      nextCursor = "";
      gameList.replaceChildren();
    }
    moreButton.hidden = true;
    pickerStatus.textContent = "Loading Games\u2026";
    const asked = account;
    const round = pickerRound;
    const path = nextCursor ? "games?before=" + encodeURIComponent(nextCursor) : "games";
    const stale = () => round !== pickerRound || asked !== account || !picker.open;
    let answer;
    try {
      answer = await studioRequest(path, { account: asked });
    } catch (error) {
      if (stale()) return;
      pickerStatus.textContent = String(error?.message || UNREACHABLE);
      moreButton.hidden = !nextCursor;
      return;
    }
    if (stale()) return;
    const games = Array.isArray(answer?.games) ? answer.games : [];
    for (const entry of games) {
      // Only real Game ids reach a service path.
      if (typeof entry?.id !== "string" || !GAME_ID.test(entry.id) || typeof entry.name !== "string") continue;
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = shownName(entry.name);
      button.addEventListener("click", () => openGame(entry.id));
      item.append(button);
      gameList.append(item);
    }
    nextCursor = typeof answer?.next === "string" ? answer.next : "";
    moreButton.hidden = nextCursor === "";
    pickerStatus.textContent = gameList.children.length > 0 ? "" : "You haven't saved a Game yet.";
  }

  function newGame() {
    if (working) return;
    if (unsaved() && !globalThis.confirm(ASK_NEW)) return;
    replace(defaultProject());
    current = null;
    revision = 0;
    savedCount = editCount();
    restored = null;
    onStateChange?.();
    say("New Game.");
  }

  function reload() {
    if (current) {
      openGame(current.id);
      return;
    }
    openPicker();
  }

  function chooseFile() {
    closeMenu();
    if (working) return;
    fileInput.click();
  }

  function importFile(file) {
    return guarded(async () => {
      if (!isQrroName(file.name)) fail(NOT_QRRO);
      if (!projectFileFits(file.size)) fail(PROJECT_TOO_LARGE);
      let text;
      try {
        text = new TextDecoder("utf-8", { fatal: true }).decode(await file.arrayBuffer());
      } catch {
        fail(INVALID_FILE); // not UTF-8, UTF-16 with its byte order mark included
      }
      const list = readProject(JSON.parse(text));
      if (unsaved() && !globalThis.confirm(ASK_IMPORT)) return;
      replace(list);
      current = null;
      revision = 0;
      restored = null;
      onStateChange?.();
      say("Game imported.");
    }, false);
  }

  function exportGame() {
    return guarded(async () => {
      const text = JSON.stringify(writeProject(getProject()));
      if (!projectFileFits(utf8Length(text))) fail(PROJECT_TOO_LARGE);
      const fileName = exportFileName(current?.name);
      if (android()) {
        globalThis.QuarroAndroid.exportGame(fileName, text);
        say("Choose where to export the Game.");
        return;
      }
      const address = URL.createObjectURL(new Blob([text], { type: "application/json" }));
      const link = document.createElement("a");
      link.href = address;
      link.download = fileName;
      link.click();
      setTimeout(() => URL.revokeObjectURL(address), 1000);
      exportsUnder++;
      say(EXPORTED);
    }, false);
  }

  function logOut() {
    return guarded(async () => {
      if (unsaved() && !globalThis.confirm(ASK_LOG_OUT)) return;
      await studioRequest("logout", { method: "POST" });
      localSignOut();
      say("Logged out.");
    }, false);
  }

  function openPending() {
    if (!account || pending === null || pendingHolds > 0) return;
    const id = pending;
    pending = null;
    openGame(id);
  }

  async function signIn(event) {
    event.preventDefault();
    if (working) return;
    working = true;
    loginSubmit.disabled = true;
    loginCancel.disabled = true;
    loginMessage.textContent = "Signing in\u2026";
    const fields = loginForm.elements;
    try {
      const username = fields.username.value.trim();
      const proof = await passwordProof(username, fields.password.value);
      const answer = await studioRequest("login", { method: "POST", data: { username, proof } });
      if (typeof answer?.username !== "string" || answer.username === "") fail(UNREACHABLE);
      setAccount(answer.username);
      say(`Signed in as ${answer.username}.`);
      loginDialog.close();
      focusViewport();
    } catch (error) {
      loginMessage.textContent = String(error?.message || UNREACHABLE);
    } finally {
      fields.password.value = "";
      working = false;
      loginSubmit.disabled = false;
      loginCancel.disabled = false;
      openPending();
    }
  }

  async function askSession() {
    let answer;
    try {
      answer = await studioRequest("session");
    } catch {
      if (pending !== null) openLogin();
      return;
    }
    if (working || account) return;
    const username = answer?.username;
    if (typeof username === "string" && username !== "") {
      if (loginDialog.open) loginDialog.close();
      setAccount(username);
      openPending();
    } else if (pending !== null) {
      openLogin();
    }
  }

  // Wiring.
  const commands = {
    new: newGame,
    save,
    "save-as": saveAsNew,
    open: openPicker,
    load: reload,
    import: chooseFile,
    export: exportGame,
  };
  // The menu closes before any command runs, so that it never stays open behind the
  // dialog or prompt the command opens.
  for (const name of FILE_COMMANDS) {
    const command = commands[name];
    commands[name] = () => {
      closeMenu();
      return command();
    };
    byId("build-" + name).addEventListener("click", () => commands[name]());
  }

  const closeOutside = (event) => {
    if (fileMenu.open && !(event.target instanceof Node && fileMenu.contains(event.target))) closeMenu();
  };
  document.addEventListener("pointerdown", closeOutside, true);
  document.addEventListener("click", closeOutside, true);

  fileInput.addEventListener("change", () => {
    const file = fileInput.files?.[0];
    fileInput.value = "";
    if (file) importFile(file);
  });

  loginButton.addEventListener("click", openLogin);
  logoutButton.addEventListener("click", logOut);
  loginForm.addEventListener("submit", signIn);
  loginCancel.addEventListener("click", () => loginDialog.close());
  // Escape must not close the dialog while a sign-in is under way; a cancelled key press
  // makes no close request at all.
  loginDialog.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && working) event.preventDefault();
  });
  loginDialog.addEventListener("cancel", (event) => {
    if (working) event.preventDefault();
  });
  loginDialog.addEventListener("close", () => {
    loginForm.reset();
  });

  nameCancel.addEventListener("click", () => nameDialog.close());
  nameForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const name = nameForm.elements.name.value.trim();
    if (name === "") return;
    nameDialog.close();
    store(freshGameId(), name, 0);
  });

  pickerClose.addEventListener("click", closePicker);
  moreButton.addEventListener("click", () => loadGames(false));
  picker.addEventListener("close", () => {
    pickerRound += 1;
  });

  // The Linux window names the file an export was written to, which may carry a number
  // that keeps an earlier file ("Game (1).qrro").
  globalThis.quarroStudioExported = (name) => {
    if (typeof name === "string" && name !== "") say(`Game exported to ${name}.`);
  };

  if (android()) {
    askSession();
  } else if (pending !== null) {
    // After the editor has finished connecting its modules.
    queueMicrotask(() => {
      if (pendingHolds === 0) openLogin();
    });
  }

  // A recovery copy becomes the project as an open makes it, keeping its Game (and the
  // revision it was based on) so that the next save goes to that Game; it counts as unsaved.
  function restoreCopy(list, game, copyAccount) {
    if (working) return false;
    replace(list);
    // Signed in to another account, the Game is not this account's to save to.
    const keep = game && (!account || copyAccount === account);
    current = keep ? { id: game.id, name: game.name } : null;
    revision = keep ? game.revision : 0;
    restored = keep && copyAccount ? { ...game, account: copyAccount } : null;
    closePicker();
    onStateChange?.();
    say("Restored unsaved changes.");
    return true;
  }

  // Keeps a deep link's Game waiting until the returned function is called.
  function holdPending() {
    pendingHolds += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      pendingHolds -= 1;
      if (pendingHolds > 0 || pending === null) return;
      if (account) openPending();
      else if (!android()) openLogin();
    };
  }

  return {
    canEdit: () => !working,
    commands,
    unsaved,
    recoveryState: () => ({ game: current ? { ...current, revision } : null, account }),
    restoreCopy,
    holdPending,
    say,
  };
}
