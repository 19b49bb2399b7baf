// A throw-away certificate authority and a server certificate for "localhost" and
// 127.0.0.1, made with openssl on first use and kept under build/ (never committed).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const DEFAULT_CERT_DIR = path.join(ROOT, "build", "test-site-certs");

function openssl(args, cwd) {
  execFileSync("openssl", args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
}

// Returns { dir, ca, cert, key }. Concurrent callers race safely: each builds in a
// private folder and the first rename wins.
export function ensureCerts(dir = DEFAULT_CERT_DIR) {
  const files = {
    dir,
    ca: path.join(dir, "ca.pem"),
    cert: path.join(dir, "site.pem"),
    key: path.join(dir, "site.key"),
  };
  if (existsSync(files.key)) return files;
  mkdirSync(path.dirname(dir), { recursive: true });
  const tmp = mkdtempSync(dir + ".tmp-");
  try {
    openssl(
      [
        "req",
        "-x509",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-sha256",
        "-days",
        "3650",
        "-keyout",
        "ca.key",
        "-out",
        "ca.pem",
        "-subj",
        "/CN=Quarro Test Site CA",
        "-addext",
        "basicConstraints=critical,CA:TRUE",
        "-addext",
        "keyUsage=critical,keyCertSign,cRLSign",
      ],
      tmp,
    );
    openssl(
      [
        "req",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-sha256",
        "-keyout",
        "site.key",
        "-out",
        "site.csr",
        "-subj",
        "/CN=localhost",
      ],
      tmp,
    );
    writeFileSync(
      path.join(tmp, "site.ext"),
      [
        "basicConstraints=CA:FALSE",
        "keyUsage=critical,digitalSignature,keyEncipherment",
        "extendedKeyUsage=serverAuth",
        "subjectAltName=DNS:localhost,IP:127.0.0.1",
        "",
      ].join("\n"),
    );
    openssl(
      [
        "x509",
        "-req",
        "-in",
        "site.csr",
        "-CA",
        "ca.pem",
        "-CAkey",
        "ca.key",
        "-CAcreateserial",
        "-sha256",
        "-days",
        "825",
        "-extfile",
        "site.ext",
        "-out",
        "site.pem",
      ],
      tmp,
    );
    try {
      renameSync(tmp, dir);
    } catch (e) {
      if (!existsSync(files.key)) throw e; // another process won the race
    }
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
  return files;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const files = ensureCerts(process.argv[2] ? path.resolve(process.argv[2]) : DEFAULT_CERT_DIR);
  console.log(files.ca);
}
