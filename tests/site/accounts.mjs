// Accounts of the reference site. The page never sends a password, only a proof derived
// from it; the site keeps a salted scrypt hash of that proof and never the proof itself.
//
//   node tests/site/accounts.mjs add FILE USERNAME PASSWORD   adds or replaces an account
//   node tests/site/accounts.mjs proof USERNAME PASSWORD      prints the page's proof
import { pbkdf2Sync, randomBytes, scryptSync, timingSafeEqual } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const PROOF_SALT_PREFIX = "mintgrove.invalid/u/k9m2/";
const USERNAME = /^[A-Za-z0-9_]{3,24}$/;

export function normalUsername(name) {
  return String(name).trim().toLowerCase();
}

// The page's password proof: PBKDF2-HMAC-SHA-256, 600000 iterations, 32 bytes, base64url.
export function passwordProof(username, password) {
  const salt = Buffer.from(PROOF_SALT_PREFIX + normalUsername(username), "utf8");
  return pbkdf2Sync(Buffer.from(password, "utf8"), salt, 600000, 32, "sha256").toString("base64url");
}

export function hashProof(proof, salt = randomBytes(16)) {
  return { salt: salt.toString("base64"), hash: scryptSync(proof, salt, 32).toString("base64") };
}

export function proofMatches(account, proof) {
  if (typeof proof !== "string" || proof.length !== 43) return false;
  const want = Buffer.from(account.hash, "base64");
  const got = scryptSync(proof, Buffer.from(account.salt, "base64"), 32);
  return want.length === got.length && timingSafeEqual(want, got);
}

export function makeAccount(username, password) {
  if (!USERNAME.test(username)) throw new Error('Usernames have 3 to 24 letters, digits or "_".');
  return { username, ...hashProof(passwordProof(username, password)) };
}

export function loadAccounts(file) {
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : [];
}

export function addAccount(file, username, password) {
  const list = loadAccounts(file).filter((a) => normalUsername(a.username) !== normalUsername(username));
  list.push(makeAccount(username, password));
  writeFileSync(file, JSON.stringify(list, null, 2) + "\n");
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [cmd, ...args] = process.argv.slice(2);
  if (cmd === "add" && args.length === 3) {
    addAccount(...args);
  } else if (cmd === "proof" && args.length === 2) {
    console.log(passwordProof(...args));
  } else {
    console.error("usage: accounts.mjs add FILE USERNAME PASSWORD | proof USERNAME PASSWORD");
    process.exit(2);
  }
}
