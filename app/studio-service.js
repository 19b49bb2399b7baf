// The page's one road to the host: every service call goes through studioRequest, and
// passwords leave the page only as a PBKDF2 proof.

// Marker header that the host requires on every service call; the host checks the same value.
export const STUDIO_MARKER_HEADER = "X-Quarro-Studio";
export const STUDIO_MARKER_VALUE = "1";

// The game site's host name. When the page is served by the site itself under this path
// (inside the Android app), it calls the site's API directly and keeps the preferences locally.
export const SITE_HOST = "quarro.example";
export const ANDROID_PATH = "/android-studio/";
export const CONTROLS_STORAGE_KEY = "quarro-studio-controls";

const UNREACHABLE = "Couldn't reach the Quarro server.";
const PROOF_SALT_PREFIX = "mintgrove.invalid/u/k9m2/";
const PROOF_ITERATIONS = 600000;

export function androidSiteMode(where = globalThis.location) {
  return Boolean(where) && where.hostname === SITE_HOST && String(where.pathname).startsWith(ANDROID_PATH);
}

// `data` is serialised here; `json` is a body the caller serialised already (a large Game,
// whose size it had to know first). `ifMatch` makes the call conditional on the entity tag
// that an earlier answer carried; with `tagged` the answer is `{ data, tag }`, the tag
// being the answer's ETag (null without one).
export async function studioRequest(path, { method = "GET", data, json, account, ifMatch, tagged = false } = {}) {
  const android = androidSiteMode();
  const headers = { [STUDIO_MARKER_HEADER]: STUDIO_MARKER_VALUE };
  const body = json !== undefined ? json : data !== undefined ? JSON.stringify(data) : undefined;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (account) headers["X-Quarro-Account"] = account;
  if (ifMatch && !android) headers["If-Match"] = ifMatch;

  if (android) {
    if (path === "preferences") {
      const value = localPreferences(method, body);
      return tagged ? { data: value, tag: null } : value;
    }
    delete headers[STUDIO_MARKER_HEADER];
  }

  const init = { method, headers, cache: "no-store" };
  if (body !== undefined) init.body = body;
  const response = await fetch((android ? "/api/" : "./service/") + path, init);
  const tag = tagged ? response.headers?.get?.("ETag") || null : null;
  if (response.status === 204) return tagged ? { data: null, tag } : null;
  if (response.status < 200 || response.status > 299) {
    const error = new Error(errorMessage(await response.text().catch(() => "")));
    error.status = response.status;
    throw error;
  }
  const value = JSON.parse(await response.text());
  return tagged ? { data: value, tag } : value;
}

// Inside the site's app the preferences stay in local storage; PATCH merges as the host does.
function localPreferences(method, body) {
  const text = globalThis.localStorage.getItem(CONTROLS_STORAGE_KEY);
  if (method === "PUT") {
    globalThis.localStorage.setItem(CONTROLS_STORAGE_KEY, body);
    return null;
  }
  if (method === "PATCH") {
    let stored = {};
    try {
      stored = text === null ? {} : JSON.parse(text);
    } catch {
      // A damaged copy is replaced, as the host replaces a damaged file.
    }
    const merged = mergeDocument(stored, JSON.parse(body));
    globalThis.localStorage.setItem(CONTROLS_STORAGE_KEY, JSON.stringify(merged));
    return merged;
  }
  return text === null ? {} : JSON.parse(text);
}

function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// `change` merged into `stored` member by member: objects under the same name merge, any
// other value replaces (the host's rule for PATCH of the preferences).
export function mergeDocument(stored, change) {
  if (!isRecord(stored) || !isRecord(change)) return change;
  const out = { ...stored };
  for (const [name, value] of Object.entries(change)) {
    // Defined, not assigned: a member named "__proto__" stays a member.
    const merged = mergeDocument(Object.hasOwn(out, name) ? out[name] : undefined, value);
    Object.defineProperty(out, name, { value: merged, enumerable: true, writable: true, configurable: true });
  }
  return out;
}

// The message of a failed answer: a JSON body's `error` member, else the trimmed body text.
function errorMessage(body) {
  const text = String(body).trim();
  let message = text;
  try {
    const parsed = JSON.parse(text);
    if (parsed !== null && typeof parsed === "object" && Object.hasOwn(parsed, "error") && parsed.error !== null) {
      message = typeof parsed.error === "string" ? parsed.error : JSON.stringify(parsed.error);
    }
  } catch {
    // Plain text: shown as it is.
  }
  return message || UNREACHABLE;
}

// Web Crypto runs the derivation off the page's event thread, so the page stays responsive.
export async function passwordProof(username, password) {
  const encoder = new TextEncoder();
  const subtle = globalThis.crypto.subtle;
  const key = await subtle.importKey("raw", encoder.encode(password), "PBKDF2", false, ["deriveBits"]);
  const salt = encoder.encode(PROOF_SALT_PREFIX + String(username).trim().toLowerCase());
  const bits = await subtle.deriveBits(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations: PROOF_ITERATIONS },
    key,
    256,
  );
  let binary = "";
  for (const byte of new Uint8Array(bits)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
