// Pure rules of Game persistence: export file names, byte counts, Game ids, deep links.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  GAME_ID,
  exportFileName,
  freshGameId,
  isQrroName,
  pendingGameOf,
  projectFileFits,
  saveBody,
  uploadFits,
  utf8Length,
} from "../../app/studio-persistence.js";

test("export file names: the nine refused characters, hidden characters, the length, the default name", () => {
  const cases = [
    [undefined, "Game.qrro"],
    [null, "Game.qrro"],
    ["", "Game.qrro"],
    ["Tower", "Tower.qrro"],
    ["Plan: v2?", "Plan_ v2_.qrro"],
    ['<>:"/\\|?*', "_________.qrro"],
    ["a/b\\c", "a_b_c.qrro"],
    ["  spaced  ", "  spaced  .qrro"],
    ["Burg ☃ 城", "Burg ☃ 城.qrro"],
    ["dots...", "dots....qrro"],
    ["two\nlines", "two_lines.qrro"],
    ["nul\u0000\r\t\u007f\u0085end", "nul_____end.qrro"],
    ["evil\u202eorrq.exe", "evil_orrq.exe.qrro"],
    ["\u2066iso\u2069\u200fשלום\u200f", "_iso_\u200fשלום\u200f.qrro"],
    ["\n", "_.qrro"],
    // Cut to 255 bytes of UTF-8 with the extension, never inside a character.
    ["a".repeat(300), "a".repeat(250) + ".qrro"],
    ["a".repeat(250), "a".repeat(250) + ".qrro"],
    ["é".repeat(200), "é".repeat(125) + ".qrro"],
    ["a" + "城".repeat(100), "a" + "城".repeat(83) + ".qrro"],
    ["😀".repeat(70), "😀".repeat(62) + ".qrro"],
  ];
  for (const [name, file] of cases) {
    assert.equal(exportFileName(name), file, JSON.stringify(name));
    assert.ok(new TextEncoder().encode(file).length <= 255, JSON.stringify(name));
  }
});

test(".qrro names in any letter case", () => {
  const cases = [
    ["a.qrro", true],
    ["A.QRRO", true],
    ["x.QrRo", true],
    [".qrro", true],
    ["a.qrro.json", false],
    ["a.qrr", false],
    ["qrro", false],
    ["a.json", false],
    ["", false],
    [undefined, false],
  ];
  for (const [name, ok] of cases) assert.equal(isQrroName(name), ok, String(name));
});

test("UTF-8 length matches the encoder, lone surrogates as U+FFFD", () => {
  const texts = [
    "",
    "abc",
    "é",
    "€",
    "😀",
    "a😀b",
    "ascii until the end €",
    "\u007f\u0080\u07ff\u0800\uffff",
    "\ud800",
    "\udc00",
    "\ud800x",
    "x\udfff",
    "\ud83d\ud83d\ude00",
    "\ude00\ud83d",
    JSON.stringify({ name: "Burg ☃ 城 😀", n: [1.5, -0] }),
  ];
  const encoder = new TextEncoder();
  for (const text of texts) assert.equal(utf8Length(text), encoder.encode(text).length, JSON.stringify(text));
});

test("save body: keys in order, length of the whole body", () => {
  const game = { format: "quarro-build", version: 5, instances: [] };
  const { text, bytes } = saveBody(3, "Tür", game);
  assert.deepEqual(Object.keys(JSON.parse(text)), ["revision", "name", "game"]);
  assert.equal(text, JSON.stringify({ revision: 3, name: "Tür", game }));
  assert.equal(bytes, Buffer.byteLength(text));
});

test("size limits: a save body up to 1800000 bytes, a .qrro file up to 8388608 bytes", () => {
  const cases = [
    [uploadFits, 0, true],
    [uploadFits, 1800000, true],
    [uploadFits, 1800001, false],
    [projectFileFits, 0, true],
    [projectFileFits, 8388608, true],
    [projectFileFits, 8388609, false],
  ];
  for (const [fits, bytes, ok] of cases) assert.equal(fits(bytes), ok, `${fits.name}(${bytes})`);
});

test("Game ids: fresh ones are 32 lower-case hex digits; deep links take only those", () => {
  const seen = new Set();
  for (let i = 0; i < 50; i += 1) {
    const id = freshGameId();
    assert.match(id, GAME_ID);
    seen.add(id);
  }
  assert.equal(seen.size, 50);

  const id = "0123456789abcdef0123456789abcdef";
  const cases = [
    [`?game=${id}`, id],
    [`?x=1&game=${id}`, id],
    [`?game=${id}&game=ffffffffffffffffffffffffffffffff`, id],
    [`?game=${id.toUpperCase()}`, null],
    [`?game=${id.slice(1)}`, null],
    [`?game=${id}0`, null],
    [`?game=${id.slice(1)}g`, null],
    [`?game=%20${id}`, null],
    ["?game=", null],
    ["", null],
  ];
  for (const [search, want] of cases) assert.equal(pendingGameOf(search), want, search);
});
