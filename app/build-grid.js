// The Baseplate's grid: a line every unit on its top face and a stronger one every 8 units,
// fading with distance and where lines would crowd closer than a few pixels. One quad with
// its own shader, so the whole grid is one draw call; it is not a Part, so nothing picks it.
import * as THREE from "./vendor/three.module.min.js";

export const GRID_MAJOR = 8;

const VERTEX = `
varying vec3 vWorld;
void main() {
  vec4 world = modelMatrix * vec4(position, 1.0);
  vWorld = world.xyz;
  gl_Position = projectionMatrix * viewMatrix * world;
}`;

// Lines on whole world coordinates of x and z, about one pixel wide whatever the distance.
const FRAGMENT = `
varying vec3 vWorld;
float lines(vec2 coord, float width) {
  vec2 grid = abs(fract(coord - 0.5) - 0.5) / max(fwidth(coord), vec2(1e-6));
  return 1.0 - min(min(grid.x, grid.y) / width, 1.0);
}
void main() {
  vec2 coord = vWorld.xz;
  vec2 change = fwidth(coord);
  float density = max(change.x, change.y);
  float dist = distance(cameraPosition, vWorld);
  float minor = lines(coord, 1.0) * (1.0 - smoothstep(0.06, 0.2, density)) * (1.0 - smoothstep(8.0, 30.0, dist));
  float major = lines(coord / ${GRID_MAJOR.toFixed(1)}, 1.4) * (1.0 - smoothstep(0.5, 1.6, density)) * (1.0 - smoothstep(15.0, 55.0, dist));
  float alpha = max(minor * 0.18, major * 0.34);
  if (alpha < 0.004) discard;
  gl_FragColor = vec4(0.0, 0.0, 0.0, alpha);
}`;

// The grid mesh. It darkens what lies under it (the colour already drawn times 1 - alpha),
// so shadows on the Baseplate stay visible through the lines; it writes no depth and sits a
// little in front of the top face so that it wins against the face it lies on.
export function createGrid() {
  const geometry = new THREE.PlaneGeometry(1, 1).rotateX(-Math.PI / 2).translate(0, 0.5, 0);
  const material = new THREE.ShaderMaterial({
    vertexShader: VERTEX,
    fragmentShader: FRAGMENT,
    transparent: true,
    depthWrite: false,
    polygonOffset: true,
    polygonOffsetFactor: -1,
    polygonOffsetUnits: -4,
    blending: THREE.CustomBlending,
    blendEquation: THREE.AddEquation,
    blendSrc: THREE.ZeroFactor,
    blendDst: THREE.OneMinusSrcAlphaFactor,
    toneMapped: false,
  });
  const mesh = new THREE.Mesh(geometry, material);
  mesh.name = "Baseplate grid";
  mesh.matrixAutoUpdate = false;
  // Before every other transparent object: a see-through Part in front covers the grid.
  mesh.renderOrder = -1;
  mesh.visible = false;
  mesh.castShadow = false;
  mesh.receiveShadow = false;
  // Never a ray target, whoever casts.
  mesh.raycast = () => {};
  return mesh;
}

// Lays the grid on the top face of `plate` (a Part mesh, or nothing), or hides it.
export function placeGrid(grid, plate, shown) {
  const visible = Boolean(shown && plate && plate.parent);
  grid.visible = visible;
  if (!visible) return;
  grid.matrix.copy(plate.matrixWorld);
  grid.matrixWorldNeedsUpdate = true;
}

// The Part mesh the grid lies on: the first active Part named "Baseplate" in store order.
export function findBaseplate(nodes, active) {
  for (const record of nodes.values()) {
    if (record.mesh && record.name === "Baseplate" && active.has(record.id)) return record.mesh;
  }
  return null;
}
