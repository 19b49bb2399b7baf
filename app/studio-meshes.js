// The mesh library: the selected Part's mesh field, the Toolbox search, and the geometry
// of mesh ids fetched from the game site, kept once per id for every Part that shows it.
import * as THREE from "./vendor/three.module.min.js";
import { DEFAULT_MESH, MESH_ID } from "./mesh-format.js";
import { studioRequest } from "./studio-service.js";

const UNREACHABLE = "Couldn't reach the Quarro server.";
const NOT_AN_ID = "Enter a numeric mesh ID.";
const SEARCHING = "Searching\u2026";
const NONE_FOUND = "No meshes found.";
const SELECT_ONE = "Select one Part first.";

const unavailable = (id) => `Mesh ${id} is unavailable.`;

// Turns a get answer into a renderable geometry: every triangle gets three vertices of its
// own, so computed normals shade it flat. Checks the whole answer first; a bad one throws
// with the text to show and builds nothing.
export function meshGeometry(id, answer) {
  const positions = answer?.positions;
  const indices = answer?.indices;
  if (!Array.isArray(positions) || !Array.isArray(indices)) throw new Error(unavailable(id));
  const vertices = positions.length / 3;
  if (positions.length === 0 || !Number.isInteger(vertices) || indices.length === 0 || indices.length % 3 !== 0) {
    throw new Error(unavailable(id));
  }
  for (const value of positions) {
    // Also refuses null (what a NaN becomes in JSON), texts and out-of-cube coordinates.
    if (typeof value !== "number" || !(value >= -0.5 && value <= 0.5)) throw new Error(unavailable(id));
  }
  const expanded = new Float32Array(indices.length * 3);
  for (let i = 0; i < indices.length; i++) {
    const index = indices[i];
    if (!Number.isInteger(index) || index < 0 || index >= vertices) throw new Error(unavailable(id));
    expanded[3 * i] = positions[3 * index];
    expanded[3 * i + 1] = positions[3 * index + 1];
    expanded[3 * i + 2] = positions[3 * index + 2];
  }
  const shape = new THREE.BufferGeometry();
  shape.setAttribute("position", new THREE.BufferAttribute(expanded, 3));
  shape.computeVertexNormals();
  shape.computeBoundingBox();
  return shape;
}

// An answer with an error status carries the host's or the site's own message; anything
// else (no answer, a body that is not JSON) gets one of ours.
function loadFailure(id, error) {
  if (typeof error?.status === "number") return error;
  return new Error(error instanceof SyntaxError ? unavailable(id) : UNREACHABLE);
}

function searchFailure(error) {
  return typeof error?.status === "number" ? error : new Error(UNREACHABLE);
}

export function connectMeshes({ cube, selectedPart, change, canEdit, invalidate, status }) {
  const row = document.getElementById("instance-mesh-row");
  const field = document.getElementById("instance-mesh");
  const toolboxButton = document.getElementById("studio-toolbox");
  const dialog = document.getElementById("studio-toolbox-dialog");
  const form = document.getElementById("studio-mesh-search");
  const closeButton = document.getElementById("toolbox-close");
  const toolboxStatus = document.getElementById("studio-toolbox-status");
  const results = document.getElementById("studio-mesh-results");

  // mesh id -> promise of its geometry; the one pending or finished load of that id.
  let cache = new Map();
  let sequence = 0;

  function load(id) {
    if (id === DEFAULT_MESH) return Promise.resolve(cube);
    let pending = cache.get(id);
    if (pending) return pending;
    pending = studioRequest("meshes/" + id).then(
      (answer) => meshGeometry(id, answer),
      (error) => {
        throw loadFailure(id, error);
      },
    );
    cache.set(id, pending);
    // A failed load is forgotten so that the next use tries again; a newer load of the
    // same id, made after a clearCache or a forced refetch, stays.
    pending.catch(() => {
      if (cache.get(id) === pending) cache.delete(id);
    });
    return pending;
  }

  function showPart(part) {
    field.value = part.meshId;
    field.dataset.partId = part.id;
  }

  function samePart(part) {
    const current = selectedPart();
    return current && current.mesh === part.mesh ? current : undefined;
  }

  async function applyMesh(id) {
    const part = selectedPart();
    if (!part || !canEdit()) return;
    if (id === DEFAULT_MESH && part.meshId === DEFAULT_MESH) {
      showPart(part);
      return;
    }
    if (!MESH_ID.test(id)) {
      showPart(part);
      status.textContent = NOT_AN_ID;
      return;
    }
    let shape;
    try {
      shape = await load(id);
    } catch (error) {
      const current = samePart(part);
      if (current) {
        showPart(current);
        status.textContent = error.message;
      }
      return;
    }
    if (selectedPart() !== part || !canEdit()) return;
    change(part, id, shape);
    status.textContent = `Mesh ${id} applied.`;
  }

  field.addEventListener("change", () => applyMesh(field.value.trim()));
  field.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    field.blur();
  });

  function showResults(meshes) {
    const items = [];
    for (const mesh of meshes) {
      // Only entries that can be applied are offered.
      if (!mesh || typeof mesh.id !== "string" || !MESH_ID.test(mesh.id)) continue;
      const item = document.createElement("li");
      const summary = document.createElement("strong");
      summary.textContent = `${typeof mesh.name === "string" ? mesh.name : ""} \u00b7 ID ${mesh.id}`;
      item.append(summary);
      if (typeof mesh.description === "string" && mesh.description !== "") {
        const description = document.createElement("p");
        description.textContent = mesh.description;
        item.append(description);
      }
      const apply = document.createElement("button");
      apply.type = "button";
      apply.textContent = "Apply to selected Part";
      apply.addEventListener("click", () => {
        if (!selectedPart()) {
          toolboxStatus.textContent = SELECT_ONE;
          return;
        }
        cache.delete(mesh.id);
        dialog.close();
        applyMesh(mesh.id);
      });
      item.append(apply);
      items.push(item);
    }
    results.replaceChildren(...items);
    toolboxStatus.textContent = items.length ? "" : NONE_FOUND;
  }

  async function search() {
    const number = ++sequence;
    results.replaceChildren();
    toolboxStatus.textContent = SEARCHING;
    const text = form.elements.q.value.trim();
    let answer;
    try {
      answer = await studioRequest("meshes?q=" + encodeURIComponent(text));
      if (!Array.isArray(answer?.meshes)) throw new Error(UNREACHABLE);
    } catch (error) {
      if (latest(number)) toolboxStatus.textContent = searchFailure(error).message;
      return;
    }
    if (latest(number)) showResults(answer.meshes);
  }

  // Only the newest search's answer shows, and only while the dialog is open: every way of
  // closing (Close, Escape, Apply) drops the answers still on their way, and every opening
  // starts a new search. The dialog's close event is no measure of this: the browser sends
  // it at its next frame, which may come after the dialog was opened again.
  function latest(number) {
    return number === sequence && dialog.open;
  }

  toolboxButton.addEventListener("click", () => {
    if (!dialog.open) dialog.showModal();
    search();
  });
  closeButton.addEventListener("click", () => dialog.close());
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    search();
  });

  return {
    update() {
      const part = selectedPart();
      row.hidden = !part;
      if (!part) return;
      // Typing in the field is not overwritten while it still belongs to this Part.
      if (document.activeElement === field && field.dataset.partId === part.id) return;
      showPart(part);
    },

    render(part) {
      const id = part.meshId;
      if (id === DEFAULT_MESH) return;
      const mesh = part.mesh;
      load(id).then(
        (shape) => {
          if (mesh.userData.meshId !== id || mesh.geometry === shape) return;
          mesh.geometry = shape;
          invalidate();
        },
        () => {
          if (mesh.userData.meshId !== id || selectedPart()?.mesh !== mesh) return;
          status.textContent = `Mesh ${id} is unavailable. Showing the default cube.`;
        },
      );
    },

    clearCache() {
      const old = cache;
      cache = new Map();
      // The replaced project's Parts leave with it; their geometries' GPU buffers go too.
      // (A geometry that is drawn again is simply uploaded again.)
      for (const pending of old.values())
        pending.then(
          (shape) => shape.dispose(),
          () => {},
        );
    },
  };
}
