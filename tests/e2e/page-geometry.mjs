// The page's own account of its layout, taken inside the page: Chromium tests evaluate
// layoutReport directly; the real-window test injects it (reportScript) and reads what it
// posts from the program's standard error. The same checks therefore run in both engines.

// Self-contained: it is sent to the page as source text.
export function layoutReport() {
  const doc = document.documentElement;
  const vw = doc.clientWidth;
  const vh = doc.clientHeight;
  const problems = [];
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  };
  const shown = (el) => el.getClientRects().length > 0;
  const name = (el) => {
    if (el.id) return "#" + el.id;
    const label = el.getAttribute("aria-label") || el.textContent.trim().replace(/\s+/g, " ").slice(0, 24);
    return `${el.tagName.toLowerCase()} "${label}"`;
  };
  const round = (v) => Math.round(v * 10) / 10;
  // Text or children running out of their own box.
  const contentFits = (el) => {
    if (el.scrollWidth > el.clientWidth + 1)
      problems.push(`${name(el)}: content ${el.scrollWidth}px wide in ${el.clientWidth}px`);
  };
  const inside = (el, outer, what) => {
    const r = box(el);
    if (r.left < outer.left - 0.5 || r.right > outer.right + 0.5) {
      problems.push(
        `${name(el)} runs outside ${what} (${round(r.left)}–${round(r.right)} of ${round(outer.left)}–${round(outer.right)})`,
      );
    }
  };

  if (doc.scrollWidth > vw) problems.push(`the page scrolls sideways (${doc.scrollWidth}px in ${vw}px)`);
  const windowBox = { left: 0, top: 0, right: vw, bottom: vh };
  for (const el of document.querySelectorAll(".studio-toolbar :is(h1, summary, button, #studio-member)")) {
    if (!shown(el)) continue;
    inside(el, windowBox, "the window");
    if (el.tagName !== "SUMMARY") contentFits(el);
  }

  const menu = document.querySelector("details.menu[open]");
  if (menu) {
    const panel = menu.querySelector(".menu-panel");
    inside(panel, windowBox, "the window");
    const stage = box(document.getElementById("build-stage"));
    const panelBox = box(panel);
    if (panelBox.bottom > Math.max(vh, stage.bottom) + 0.5)
      problems.push(`the open menu ends below the page (${round(panelBox.bottom)})`);
    for (const item of panel.querySelectorAll("button"))
      if (shown(item)) {
        inside(item, panelBox, "its menu");
        contentFits(item);
      }
  }

  const dialog = document.querySelector("dialog[open]");
  let dialogScrolls = false;
  if (dialog) {
    const d = box(dialog);
    // 15px from each side, and wholly in the window.
    if (d.left < 15 - 0.5 || d.right > vw - 15 + 0.5)
      problems.push(`${name(dialog)} closer than 15px to a side (${round(d.left)}–${round(d.right)} of ${vw})`);
    if (d.top < -0.5 || d.bottom > vh + 0.5)
      problems.push(`${name(dialog)} outside the window's height (${round(d.top)}–${round(d.bottom)} of ${vh})`);
    dialogScrolls = dialog.scrollHeight > dialog.clientHeight + 1;
    const content = { left: d.left + 18, right: d.right - 18, top: d.top, bottom: d.bottom };
    for (const el of dialog.querySelectorAll("button, input, select, h2, ul, .settings-body")) {
      if (!shown(el)) continue;
      inside(el, content, "its dialog");
      if (el.tagName === "BUTTON") contentFits(el);
    }
    // Compact: no block is stretched beyond its content (a heading one line high, an
    // action row exactly as high as its buttons).
    for (const h of dialog.querySelectorAll("h2")) {
      const lines = Number.parseFloat(getComputedStyle(h).lineHeight) || 25;
      if (box(h).height > lines * 1.25) problems.push(`${name(h)} is ${round(box(h).height)}px high`);
    }
    for (const row of dialog.querySelectorAll(".dialog-actions")) {
      const buttons = [...row.querySelectorAll("button")].filter(shown).map(box);
      if (buttons.length === 0) continue;
      const span = Math.max(...buttons.map((b) => b.bottom)) - Math.min(...buttons.map((b) => b.top));
      if (box(row).height > span + 1)
        problems.push(
          `${name(dialog)}: action row ${round(box(row).height)}px high around ${round(span)}px of buttons`,
        );
      for (const b of buttons)
        if (b.height > 40) problems.push(`${name(dialog)}: an action button is ${round(b.height)}px high`);
    }
    for (const row of dialog.querySelectorAll("#shortcut-settings > div")) {
      const [, key, clear] = row.children;
      if (key && clear && box(key).right > box(clear).left + 0.5)
        problems.push(`${name(key)} runs under ${name(clear)}`);
      // A word broken over two lines ("Clea" / "r") shows as two line boxes of its text.
      if (clear) {
        const text = document.createRange();
        text.selectNodeContents(clear);
        if (text.getClientRects().length > 1) problems.push(`${name(clear)} wraps its label`);
      }
    }
  }

  const target = (selector) => {
    const el = document.querySelector(selector);
    if (!el || !shown(el)) return null;
    const r = box(el);
    return { x: round(r.left + r.width / 2), y: round(r.top + r.height / 2) };
  };
  const active = document.activeElement;
  return {
    viewport: [vw, vh],
    scale: window.devicePixelRatio,
    problems,
    menu: menu ? menu.id : null,
    dialog: dialog ? dialog.id : null,
    dialogHeight: dialog ? round(box(dialog).height) : null,
    dialogScrolls,
    settingsReady: !document.getElementById("studio-settings").disabled,
    focus:
      active && active !== document.body
        ? active.id || active.getAttribute("name") || active.getAttribute("aria-label") || active.tagName.toLowerCase()
        : null,
    targets: {
      file: target("#build-file-menu > summary"),
      settings: target("#studio-settings"),
      heading: target(".studio-toolbar h1"),
    },
  };
}

// Posts a report to the window's message handler whenever it changes.
export const reportScript = `(() => {
  const layoutReport = ${layoutReport.toString()};
  let last = '';
  setInterval(() => {
    let text;
    try { text = JSON.stringify(layoutReport()); } catch (error) { text = JSON.stringify({ error: String(error) }); }
    if (text === last) return;
    last = text;
    window.webkit.messageHandlers.external.postMessage('layout ' + text);
  }, 150);
})();`;
