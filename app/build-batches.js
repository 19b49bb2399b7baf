// Batched drawing of the Part meshes: every opaque Part is an instance of one InstancedMesh
// per geometry, so a frame costs a few draw calls instead of one per Part. The Part meshes
// stay in the scene as the Parts' objects (picking, outlines, tools and panels read and
// write them); an opaque one is only hidden from drawing while its batch draws it.
// Transparent Parts stay drawn one by one, so that three.js keeps sorting them back to
// front among themselves and against nothing else. Pure three.js.
import * as THREE from "./vendor/three.module.min.js";

// The smallest instance capacity a batch is made with.
const MIN_CAPACITY = 16;

// Whether a Part mesh is drawn by a batch: only fully opaque Parts, which also cast shadows.
export function batchable(mesh) {
  return mesh.material.transparent === false;
}

function markChanged(mesh) {
  const slot = mesh.batchSlot;
  if (slot && !slot.changed) {
    slot.changed = true;
    slot.owner.changed.push(mesh);
  }
}

// A Part's mesh. Whoever moves a Part brings its world matrix up to date at once (as
// writeBlock and the transform tools do), so the scene's walk before every frame leaves
// Part meshes out, and the batches learn of each change from that call and from a new
// material or geometry, instead of comparing every Part in every frame.
export class PartMesh extends THREE.Mesh {
  get material() {
    return this.partMaterial;
  }

  set material(value) {
    this.partMaterial = value;
    markChanged(this);
  }

  get geometry() {
    return this.partGeometry;
  }

  set geometry(value) {
    this.partGeometry = value;
    if (this.batchSlot) this.batchSlot.owner.regroup = true;
  }

  updateMatrixWorld(force) {
    super.updateMatrixWorld(force);
    markChanged(this);
  }
}
PartMesh.prototype.isPartMesh = true;

// Answers the batches of `scene`: `sync(meshes, on)` before every render brings them up
// to date with the Part meshes `meshes` (the Part meshes in the scene); with `on` false
// every Part mesh draws itself again, as with no batches.
export function createBatches(scene) {
  // White, so that the instance colour is the Part's colour; otherwise as a Part's
  // opaque material (build-scene.js).
  const material = new THREE.MeshStandardMaterial({ color: 0xffffff, roughness: 1 });
  // geometry -> InstancedMesh
  const batches = new Map();
  // What changed since the last sync: the Part meshes marked, whether Part meshes joined
  // the scene or one changed geometry, and how many Part meshes the last full build held.
  const owner = { changed: [], regroup: true };
  let members = -1;
  // Each full build has its own number: a slot of an earlier one belongs to a Part mesh
  // that has left the scene since.
  let build = 0;

  scene.updateMatrixWorld = function (force) {
    if (this.matrixAutoUpdate) this.updateMatrix();
    if (this.matrixWorldNeedsUpdate || force) {
      this.matrixWorld.copy(this.matrix);
      this.matrixWorldNeedsUpdate = false;
      force = true;
    }
    for (const child of this.children) if (child.isPartMesh !== true) child.updateMatrixWorld(force);
  };
  scene.addEventListener("childadded", ({ child }) => {
    if (child.isPartMesh) owner.regroup = true;
  });

  function batchFor(geometry, needed) {
    let batch = batches.get(geometry);
    if (batch && batch.instanceMatrix.count >= needed) return batch;
    const capacity = Math.max(needed, MIN_CAPACITY, batch ? 2 * batch.instanceMatrix.count : 0);
    if (batch) {
      scene.remove(batch);
      batch.dispose();
    }
    batch = new THREE.InstancedMesh(geometry, material, capacity);
    batch.instanceColor = new THREE.InstancedBufferAttribute(new Float32Array(3 * capacity), 3);
    // The instances span the whole build area; culling them as one sphere saves nothing.
    batch.frustumCulled = false;
    batch.castShadow = true;
    batch.receiveShadow = true;
    scene.add(batch);
    batches.set(geometry, batch);
    return batch;
  }

  function write(slot, mesh) {
    const { batch, index } = slot;
    const source = mesh.matrixWorld.elements;
    const target = batch.instanceMatrix.array;
    const at = 16 * index;
    for (let i = 0; i < 16; i++) target[at + i] = source[i];
    if (slot.material === mesh.material) return false;
    slot.material = mesh.material;
    mesh.material.color.toArray(batch.instanceColor.array, 3 * index);
    return true;
  }

  // Regroups every opaque Part mesh by geometry, in store order.
  function rebuild(meshes) {
    for (const mesh of owner.changed) if (mesh.batchSlot) mesh.batchSlot.changed = false;
    owner.changed.length = 0;
    owner.regroup = false;
    members = meshes.size;
    build += 1;
    const groups = new Map();
    for (const mesh of meshes) {
      const opaque = batchable(mesh);
      mesh.visible = !opaque;
      mesh.batchSlot = { owner, build, batch: null, index: 0, material: null, changed: false };
      if (!opaque) continue;
      let group = groups.get(mesh.geometry);
      if (!group) groups.set(mesh.geometry, (group = []));
      group.push(mesh);
    }
    for (const [geometry, batch] of batches) {
      if (groups.has(geometry)) continue;
      scene.remove(batch);
      batch.dispose();
      batches.delete(geometry);
    }
    for (const [geometry, group] of groups) {
      const batch = batchFor(geometry, group.length);
      batch.count = group.length;
      group.forEach((mesh, index) => {
        const slot = mesh.batchSlot;
        slot.batch = batch;
        slot.index = index;
        write(slot, mesh);
      });
      for (const attribute of [batch.instanceMatrix, batch.instanceColor]) {
        attribute.clearUpdateRanges();
        attribute.needsUpdate = true;
      }
      batch.userData = { low: 0, high: -1, coloured: false };
      batch.visible = true;
    }
  }

  // Copies the Parts marked since the last frame into their batches (Part meshes out of the
  // scene aside); false when one changed between opaque and transparent, which needs a
  // full build.
  function update() {
    // The batches written to; each one's user data holds the range of instances written.
    const touched = [];
    for (const mesh of owner.changed) {
      const slot = mesh.batchSlot;
      slot.changed = false;
      if (slot.build !== build) continue;
      const batch = slot.batch;
      if (batch === null) {
        if (batchable(mesh)) return false;
        continue;
      }
      if (!batchable(mesh)) return false;
      const coloured = write(slot, mesh);
      const range = batch.userData;
      if (range.high < 0) {
        touched.push(batch);
        range.low = range.high = slot.index;
      } else if (slot.index < range.low) range.low = slot.index;
      else if (slot.index > range.high) range.high = slot.index;
      if (coloured) range.coloured = true;
    }
    owner.changed.length = 0;
    for (const batch of touched) {
      const range = batch.userData;
      const { low, high } = range;
      batch.instanceMatrix.addUpdateRange(16 * low, 16 * (high - low + 1));
      batch.instanceMatrix.needsUpdate = true;
      if (range.coloured) {
        batch.instanceColor.addUpdateRange(3 * low, 3 * (high - low + 1));
        batch.instanceColor.needsUpdate = true;
      }
      Object.assign(range, { low: 0, high: -1, coloured: false });
    }
    return true;
  }

  return {
    sync(meshes, on = true) {
      if (!on) {
        for (const mesh of meshes) mesh.visible = true;
        for (const batch of batches.values()) batch.visible = false;
        members = -1;
        return;
      }
      // Part meshes that left the scene shrink the count; ones that joined set regroup.
      if (owner.regroup || meshes.size !== members || !update()) rebuild(meshes);
    },
    // How many instances each batch draws, by geometry.
    counts: () => new Map([...batches].map(([geometry, batch]) => [geometry, batch.count])),
  };
}
