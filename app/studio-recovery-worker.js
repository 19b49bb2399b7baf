// The recovery copier: makes the copy's text from the project's records and sends it to
// the host, off the page's main thread (writing, serialising and encoding a large project
// there would hold up editing). Answers each message with whether the host kept the copy.

import { copyText } from "./studio-recovery-copy.js";
import { STUDIO_MARKER_HEADER, STUDIO_MARKER_VALUE } from "./studio-service.js";

globalThis.onmessage = async ({ data: { seq, records, state } }) => {
  let ok = false;
  try {
    const text = copyText(JSON.parse(records), state);
    if (text !== null) {
      const response = await fetch("./service/recovery", {
        method: "PUT",
        cache: "no-store",
        headers: { [STUDIO_MARKER_HEADER]: STUDIO_MARKER_VALUE, "Content-Type": "application/json" },
        body: text,
      });
      await response.arrayBuffer().catch(() => {});
      ok = response.ok;
    }
  } catch {
    // Not kept: the page says so.
  }
  globalThis.postMessage({ seq, ok });
};
