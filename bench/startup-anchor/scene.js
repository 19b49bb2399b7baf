// The studio's default scene, drawn once: the same renderer settings, camera, lights and
// Baseplate with its grid, with the hover outline in the scene but hidden.
import * as THREE from "./vendor/three.module.min.js";

window.quarroStudioTrace?.("modules-loaded");

const canvas = document.getElementById("view");
const context = canvas.getContext("webgl2", {
  alpha: false,
  antialias: true,
  depth: true,
  stencil: false,
  premultipliedAlpha: true,
  preserveDrawingBuffer: false,
});
const renderer = new THREE.WebGLRenderer({ canvas, context, antialias: true, alpha: false });
renderer.setClearColor(0xbce8ff, 1);
renderer.shadowMap.enabled = true;
renderer.shadowMap.type = THREE.PCFSoftShadowMap;
renderer.shadowMap.autoUpdate = false;
renderer.shadowMap.needsUpdate = true;
renderer.toneMapping = THREE.ACESFilmicToneMapping;
renderer.toneMappingExposure = 1.12;

const scene = new THREE.Scene();
const camera = new THREE.PerspectiveCamera(52, 1, 0.07, 170);
camera.rotation.order = "YXZ";
camera.position.set(0.3, 4.6, 8);
camera.rotation.set(-Math.PI / 8, 0, 0);

scene.add(new THREE.HemisphereLight(0xf2faff, 0xa7aba2, 1.15));
const sun = new THREE.DirectionalLight(0xfff4e2, 2.2);
sun.castShadow = true;
sun.shadow.mapSize.set(2048, 2048);
Object.assign(sun.shadow.camera, { left: -30, right: 30, bottom: -30, top: 30, near: 0.5, far: 105 });
sun.shadow.camera.updateProjectionMatrix();
sun.shadow.bias = -0.00025;
sun.shadow.normalBias = 0.025;
sun.target.position.set(0, 0, 6);
sun.target.updateMatrixWorld();
sun.position.set(-17, 36, 21);
scene.add(sun, sun.target);

const outline = new THREE.Group();
const bar = new THREE.BoxGeometry(1, 0.023, 0.023);
const outlineMaterial = new THREE.MeshBasicMaterial({ color: 0xffffff, toneMapped: false });
for (let i = 0; i < 12; i++) outline.add(new THREE.Mesh(bar, outlineMaterial));
outline.visible = false;
scene.add(outline);

const baseplate = new THREE.Mesh(
  new THREE.BoxGeometry(1, 1, 1),
  new THREE.MeshStandardMaterial({
    color: new THREE.Color().setRGB(215 / 255, 229 / 255, 222 / 255, THREE.SRGBColorSpace),
    roughness: 1,
    opacity: 1,
    transparent: false,
    depthWrite: true,
  }),
);
baseplate.position.set(0, -0.5, 0);
baseplate.scale.set(64, 1, 64);
baseplate.castShadow = true;
baseplate.receiveShadow = true;
baseplate.updateMatrixWorld(true);
scene.add(baseplate);

// The Baseplate's grid as the studio draws it (app/build-grid.js): one quad on the top face
// with a shader of its own.
const grid = new THREE.Mesh(
  new THREE.PlaneGeometry(1, 1).rotateX(-Math.PI / 2).translate(0, 0.5, 0),
  new THREE.ShaderMaterial({
    vertexShader: `
varying vec3 vWorld;
void main() {
  vec4 world = modelMatrix * vec4(position, 1.0);
  vWorld = world.xyz;
  gl_Position = projectionMatrix * viewMatrix * world;
}`,
    fragmentShader: `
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
  float major = lines(coord / 8.0, 1.4) * (1.0 - smoothstep(0.5, 1.6, density)) * (1.0 - smoothstep(15.0, 55.0, dist));
  float alpha = max(minor * 0.18, major * 0.34);
  if (alpha < 0.004) discard;
  gl_FragColor = vec4(0.0, 0.0, 0.0, alpha);
}`,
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
  }),
);
grid.matrixAutoUpdate = false;
grid.renderOrder = -1;
grid.matrix.copy(baseplate.matrixWorld);
scene.add(grid);

const width = canvas.clientWidth;
const height = canvas.clientHeight;
renderer.setDrawingBufferSize(width, height, Math.min(window.devicePixelRatio || 1, 1.75));
camera.aspect = width / height;
camera.updateProjectionMatrix();
requestAnimationFrame(() => {
  renderer.render(scene, camera);
  window.quarroStudioTrace?.("first-frame");
});
