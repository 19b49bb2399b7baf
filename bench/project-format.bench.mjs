// Reads and writes projects of up to the largest size (16386 records, 8193
// Parts) and compares the time with JSON.parse + JSON.stringify of the same
// text. Sizes ¼, ½ and 1 of the limit show how each step grows.
//
//   node --expose-gc bench/project-format.bench.mjs [--runs N] [--wall]
//
// With --expose-gc every timed step starts after a collection, which keeps
// one step's garbage out of the next one's figure.

import { MAX_BLOCKS } from "../app/build-format.js";
import { MAX_INSTANCES, readProject, writeProject } from "../app/studio-project.js";

const runsArg = process.argv.indexOf("--runs");
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 9;
const WALL = process.argv.includes("--wall");

// CPU time of the process by default: on a busy machine the wall clock also
// counts the time other programs had the processor.
function clock() {
  if (WALL) return performance.now();
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
}

function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Long ids, 80-character names with three-byte characters and full-precision
// numbers bring the largest project to about 8 MB of UTF-8.
function makeDocument(records, parts, shape, seed) {
  const random = prng(seed);
  const id = (i) => `${"n".repeat(56)}${String(i).padStart(8, "0")}`;
  const name = (i) => `${"部品".repeat(34)} ${String(i).padStart(11, "0")}`;
  const models = records - parts;
  const instances = [];
  for (let i = 0; i < records; i++) {
    // Models first; each Part hangs below a Model. "wide": Models at the top
    // level; "chain": every Model below the previous one, so the tree is as
    // deep as it can be.
    const isPart = i >= models;
    let parent = null;
    if (!isPart && shape === "chain" && i > 0) parent = id(i - 1);
    if (isPart && models > 0) parent = id(Math.floor(random() * models));
    const row = { id: id(i), type: isPart ? "Part" : "Model", name: name(i), parent };
    if (isPart) {
      const angle = random() * Math.PI;
      row.meshId = String(100000000000000 + i);
      row.block = [
        (random() - 0.5) * 65000,
        (random() - 0.5) * 65000,
        (random() - 0.5) * 65000,
        0.05 + random() * 1000,
        0.05 + random() * 1000,
        0.05 + random() * 1000,
        Math.sin(angle) * 0.6,
        Math.sin(angle) * 0.8,
        0,
        Math.cos(angle),
        Math.floor(random() * 256),
        Math.floor(random() * 256),
        Math.floor(random() * 256),
        random(),
      ];
    }
    instances.push(row);
  }
  return { format: "quarro-build", version: 5, instances };
}

// The fastest run is the one least disturbed by other work on the machine.
function best(values) {
  return Math.min(...values);
}

function measure(text) {
  const steps = { parse: [], stringify: [], readProject: [], writeProject: [], stringifyOut: [] };
  const settle = globalThis.gc ?? (() => {});
  const time = (name, work) => {
    settle();
    const start = clock();
    const result = work();
    steps[name].push(clock() - start);
    return result;
  };
  for (let run = 0; run < RUNS + 2; run++) {
    const parsed = time("parse", () => JSON.parse(text));
    time("stringify", () => JSON.stringify(parsed));
    const records = time("readProject", () => readProject(parsed));
    const written = time("writeProject", () => writeProject(records));
    const out = time("stringifyOut", () => JSON.stringify(written));
    if (out.length === 0) throw new Error("nothing written");
    if (run < 2) for (const list of Object.values(steps)) list.pop(); // warm-up
  }
  return Object.fromEntries(Object.entries(steps).map(([key, list]) => [key, best(list)]));
}

const ms = (value) => value.toFixed(1).padStart(8);
const ratio = (value) => value.toFixed(2).padStart(6);
const perRecord = (value, records) => ((value * 1000) / records).toFixed(2).padStart(6);

console.log(`node ${process.version}, best of ${RUNS} runs, ${WALL ? "wall-clock" : "CPU"} times in ms`);
console.log("base = JSON.parse + JSON.stringify of the same text");
console.log("read = JSON.parse + readProject; write = writeProject + JSON.stringify of the result");
console.log("");
console.log(
  "shape  size records parts     bytes |    parse stringify readProject writeProject stringify' |" +
    "     base     read    write | read/base write/base | µs per record: readProject writeProject",
);
for (const shape of ["wide", "chain"]) {
  for (const scale of [1, 2, 4]) {
    const records = Math.round((MAX_INSTANCES * scale) / 4);
    const parts = Math.round((MAX_BLOCKS * scale) / 4);
    const text = JSON.stringify(makeDocument(records, parts, shape, 42 + scale));
    const bytes = Buffer.byteLength(text);
    const m = measure(text);
    const base = m.parse + m.stringify;
    const read = m.parse + m.readProject;
    const write = m.writeProject + m.stringifyOut;
    console.log(
      `${shape.padEnd(6)} ${String(scale).padStart(3)}× ${String(records).padStart(7)} ${String(parts).padStart(5)} ${String(bytes).padStart(9)} |` +
        ` ${ms(m.parse)}  ${ms(m.stringify)}    ${ms(m.readProject)}     ${ms(m.writeProject)}   ${ms(m.stringifyOut)} |` +
        ` ${ms(base)} ${ms(read)} ${ms(write)} |    ${ratio(read / base)}     ${ratio(write / base)} |` +
        `                ${perRecord(m.readProject, records)}       ${perRecord(m.writeProject, records)}`,
    );
  }
}
