// The recovery copy's text, made the same way by the page and by its copier worker.

import { MAX_PROJECT_BYTES, writeProject } from "./studio-project.js";
import { utf8Length } from "./studio-persistence.js";

export const RECOVERY_VERSION = 1;

// The copy's JSON text, small members first; the host checks the same shape.
export function recoveryText({ time, parts, account, game, project }) {
  const gameRecord = game ? { id: game.id, name: game.name, revision: game.revision } : null;
  return JSON.stringify({
    version: RECOVERY_VERSION,
    time,
    parts,
    account: account ?? null,
    game: gameRecord,
    project,
  });
}

export function partCount(project) {
  let parts = 0;
  for (const record of project.instances) if (record.type === "Part") parts += 1;
  return parts;
}

// The text of a copy of `instances` (the editor's records), or null when the project
// cannot be written or the copy would be over the project-file limit.
export function copyText(instances, { time, account, game }) {
  try {
    const project = writeProject(instances);
    const text = recoveryText({ time, parts: partCount(project), account, game, project });
    // A UTF-16 code unit is at most three UTF-8 bytes: most copies need no count.
    return text.length * 3 <= MAX_PROJECT_BYTES || utf8Length(text) <= MAX_PROJECT_BYTES ? text : null;
  } catch {
    return null;
  }
}
