// The frame loop and the viewport's picking. One animation frame draws what changed since
// the last: the camera's walk and flight, the sun, the hover and selection outlines,
// Properties, the tools' gizmo, the grid and the batches, then the scene. Given the core
// record (builder.js); the modules connected after it are reached through `connected()`.
import * as THREE from "./vendor/three.module.min.js";
import * as picking from "./build-picking.js";
import * as outlines from "./build-outlines.js";
import * as scenery from "./build-scene.js";
import * as cameraMoves from "./build-camera.js";
import * as storeRules from "./build-records.js";
import { placeGrid } from "./build-grid.js";

export function connectFrames(core, { canvas, flight, requestShadows, connected }) {
  const { store, view, input } = core;
  const { nodes, blocks } = store;
  const { meshes: selection } = core.selection;
  const { scene } = view;
  const scratchNdc = new THREE.Vector2();

  function scheduleDraw() {
    if (view.frame === 0) view.frame = requestAnimationFrame(draw);
  }

  // The hover outline on the Part of the Explorer row under the pointer, or on every active
  // Part under its Model; selected Parts show their own outline.
  function drawExplorerHover() {
    if (input.explorerHover === null && !view.explorerHoverEdges?.count) return;
    const shown = storeRules.hoverParts(nodes, store.children, store.active, input.explorerHover, selection);
    view.explorerHoverEdges = outlines.drawEdges(view.explorerHoverEdges, view.hoverOutline, shown, scene);
  }

  function hover(tools) {
    let mesh = null;
    if (input.cursor && !input.drag && !tools.active() && !input.marquee?.moved) {
      const hit = hitAt(input.cursor);
      if (hit && !selection.has(hit.object)) mesh = hit.object;
    }
    outlines.showOutline(view.hoverOutline, mesh);
    drawExplorerHover();
  }

  function drawSelection() {
    if (!view.selectionDirty) return;
    view.selectionDirty = false;
    view.selectedEdges = outlines.drawEdges(view.selectedEdges, view.selectedEdgeParts, selection, scene);
  }

  function draw(time) {
    const { settings, tools, properties, recovery } = connected();
    // A copy due within this frame's likely time is sent before the frame holds the thread.
    recovery?.beforeFrame();
    view.frame = 0;
    const walking = cameraMoves.walkFrame(view.camera, input, settings, time);
    const flying = flight.step(view.camera, time);
    if (cameraMoves.followSun(view.sun, view.camera.position, view)) requestShadows();
    hover(tools);
    if (view.selectionDirty) properties.update();
    drawSelection();
    tools.update();
    placeGrid(view.grid, view.baseplate, settings.view().grid);
    view.batches.sync(blocks, view.batched);
    view.renderer.render(scene, view.camera);
    if (walking || flying) scheduleDraw();
    if (!view.drawn) {
      view.drawn = true;
      window.quarroStudioTrace?.("first-frame");
    }
  }

  function fitViewport() {
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (!width || !height) return;
    // Nothing is resized when nothing changed: the size observer's first report repeats the
    // start-up fit.
    scenery.fitBuffer(view.renderer, view.camera, width, height, scenery.viewportRatio(window.devicePixelRatio));
    scheduleDraw();
  }

  // The nearest Part under a point of the page, or null.
  function hitAt(point) {
    if (!picking.pointInBox(picking.contentBox(canvas), point, scratchNdc)) return null;
    view.camera.updateMatrixWorld();
    view.raycaster.setFromCamera(scratchNdc, view.camera);
    return picking.nearestHit(view.raycaster, blocks);
  }

  // The Part meshes drawn inside a rectangle of the page (the GPU pick pass).
  function visibleBlocks(rect) {
    const { renderer, camera, pickMaterial: material } = view;
    return picking.visibleMeshes({ renderer, camera, meshes: blocks, rect, box: picking.contentBox(canvas), material });
  }

  return { scheduleDraw, drawExplorerHover, fitViewport, hitAt, visibleBlocks };
}
