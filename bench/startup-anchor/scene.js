// The studio's default scene, drawn once: the same renderer settings, camera, lights and
// Baseplate, with the hover outline in the scene but hidden.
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

const width = canvas.clientWidth;
const height = canvas.clientHeight;
renderer.setDrawingBufferSize(width, height, Math.min(window.devicePixelRatio || 1, 1.75));
camera.aspect = width / height;
camera.updateProjectionMatrix();
requestAnimationFrame(() => {
  renderer.render(scene, camera);
  window.quarroStudioTrace?.("first-frame");
});
