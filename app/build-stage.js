// The viewport's stage around the canvas: the touch buttons shown on touch screens, the
// fullscreen button, pointer capture that tolerates a pointer already gone, the marquee's
// box, which keys a field lets through and the browser defaults the page refuses. Page
// elements only; the core keeps the state these feed.

// Shows the touch panel on touch screens (or inside the Android app) and wires it: the Look
// and Extend toggles flip their pressed state, and a held direction button stands in
// `touchDirections` (pointer id -> direction) until it is let go. Answers the two toggles,
// or null where the panel stays hidden.
export function setUpTouchControls(panel, { touchDirections, redraw, touchScreen }) {
  if (!panel || !touchScreen) return null;
  panel.hidden = false;
  const look = panel.ownerDocument.getElementById("touch-look");
  const extend = panel.ownerDocument.getElementById("touch-extend");
  for (const toggle of [look, extend]) {
    toggle?.addEventListener("click", () => {
      toggle.setAttribute("aria-pressed", toggle.getAttribute("aria-pressed") === "true" ? "false" : "true");
    });
  }
  for (const button of panel.querySelectorAll("[data-touch-camera]")) {
    button.addEventListener("pointerdown", (event) => {
      event.preventDefault();
      capturePointer(button, event.pointerId);
      touchDirections.set(event.pointerId, button.dataset.touchCamera);
      redraw();
    });
    const release = (event) => touchDirections.delete(event.pointerId);
    for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) button.addEventListener(type, release);
  }
  return { look, extend };
}

export function pressed(toggle) {
  return toggle?.getAttribute("aria-pressed") === "true";
}

export function fullscreenAvailable(stage) {
  return Boolean(stage.ownerDocument.fullscreenEnabled && typeof stage.requestFullscreen === "function");
}

// Enters or leaves fullscreen for `stage`; `entered` runs once it is in, `failed` when the
// browser refuses either way.
export function toggleFullscreen(stage, { entered, failed }) {
  const document = stage.ownerDocument;
  try {
    if (document.fullscreenElement === stage) {
      document.exitFullscreen().catch(failed);
    } else {
      stage.requestFullscreen().then(entered, failed);
    }
  } catch {
    failed();
  }
}

// Wires the fullscreen button: hidden where fullscreen is unavailable, a click toggles the
// stage, and every change of fullscreen relabels the button and runs `changed`.
export function setUpFullscreen(button, stage, { entered, failed, changed }) {
  button.hidden = !fullscreenAvailable(stage);
  button.addEventListener("click", () => toggleFullscreen(stage, { entered, failed }));
  stage.ownerDocument.addEventListener("fullscreenchange", () => {
    labelFullscreen(button, stage);
    changed();
  });
}

export function labelFullscreen(button, stage) {
  const label = button.querySelector("span");
  if (label) label.textContent = stage.ownerDocument.fullscreenElement === stage ? "Exit fullscreen" : "Fullscreen";
}

export function isTouchPress(event) {
  return event.pointerType === "touch";
}

export function finitePoint(event) {
  return Number.isFinite(event.clientX) && Number.isFinite(event.clientY);
}

// Whether a key event's target is a field or dialog that keeps its keys to itself.
export function insideField(target) {
  if (!(target instanceof Element)) return false;
  return Boolean(target.closest("input, textarea, select, dialog, [contenteditable]")) || target.isContentEditable;
}

// Whether a key pressed in a field still reaches the commands: only Save with Ctrl, Alt or
// Meta (a plain key types), and never from a dialog, whose fields keep even that.
export function fieldShortcut(name, event) {
  return name === "save" && !event.target.closest("dialog") && Boolean(event.ctrlKey || event.altKey || event.metaKey);
}

// `point` ({ x, y }, or null) moved to the event's client position: updated in place, so
// that pointer moves allocate nothing, or made.
export function trackPointer(point, event) {
  if (!point) return { x: event.clientX, y: event.clientY };
  point.x = event.clientX;
  point.y = event.clientY;
  return point;
}

export function lockHeld(element) {
  return element.ownerDocument.pointerLockElement === element;
}

// Asks for the pointer lock on `element`; `refused` runs when the browser refuses. Older
// browsers answer nothing and report a refusal as a pointer lock error event instead.
export function requestLock(element, refused) {
  try {
    Promise.resolve(element.requestPointerLock()).catch(refused);
  } catch {
    refused();
  }
}

export function capturePointer(element, pointerId) {
  try {
    element.setPointerCapture(pointerId);
  } catch {
    // The pointer is gone already; the press goes on without capture.
  }
}

export function releasePointer(element, pointerId) {
  try {
    if (element.hasPointerCapture(pointerId)) element.releasePointerCapture(pointerId);
  } catch {
    // Nothing held.
  }
}

// Shows `box` over the marquee rectangle (from marqueeRect).
export function showBox(box, rect) {
  box.style.left = `${rect.x + rect.left}px`;
  box.style.top = `${rect.y + rect.top}px`;
  box.style.width = `${rect.right - rect.left}px`;
  box.style.height = `${rect.bottom - rect.top}px`;
  box.hidden = false;
}

// Keeps the browser's own handling of presses and drops off the page where it gets in the
// way: the viewport shows no context menu, a file dropped anywhere is not opened in place of
// the page, and the browser focuses a focusable element on any press, but only the primary
// and secondary buttons may take the keyboard for the viewport.
export function refuseBrowserDefaults(canvas) {
  canvas.addEventListener("mousedown", (event) => {
    if (event.button !== 0 && event.button !== 2) event.preventDefault();
  });
  canvas.addEventListener("contextmenu", (event) => event.preventDefault());
  for (const type of ["dragover", "drop"]) {
    canvas.ownerDocument.addEventListener(type, (event) => {
      if (carriesFiles(event)) event.preventDefault();
    });
  }
}

export function carriesFiles(event) {
  return Array.from(event.dataTransfer?.types ?? []).includes("Files");
}
