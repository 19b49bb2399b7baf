// Explorer benchmark: a Game at the limits (8193 Parts in 8193 Models, 16386 records, Model
// chains 12 deep) in headless Chromium. Measures a full rebuild of the rows and a render that
// only changes the selection, against an anchor run in the same page: building 16386 bare
// rows (a div with a text each) in a DocumentFragment and swapping them for the rows that
// were there.
//   QS_BUILD_DIR=build/linux node bench/explorer.bench.mjs [--rounds 9]
import { startStudio, launchBrowser } from "../tests/e2e/harness.mjs";
import { openEditor } from "../tests/e2e/editor-support.mjs";

const arg = process.argv.indexOf("--rounds");
const ROUNDS = Number(arg > 0 ? process.argv[arg + 1] : process.env.BENCH_ROUNDS || 7);

const studio = await startStudio();
const browser = await launchBrowser();
try {
  const { page, problems } = await openEditor(browser, studio.url, { viewport: { width: 1000, height: 800 } });
  const figures = await page.evaluate((rounds) => {
    const e = window.__editor;
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const DEPTH = 12;

    // Chains of 12 nested Models, each holding one Part.
    const data = [];
    for (let i = 0; i < 8193; i++) {
      const parent = i % DEPTH === 0 ? null : `m${i - 1}`;
      data.push({ id: `m${i}`, type: "Model", name: `Model ${i}`, parent });
      data.push({
        id: `p${i}`,
        type: "Part",
        name: `Part ${i}`,
        parent: `m${i}`,
        meshId: "1",
        block: [(i % 91) - 45, 0.5, -Math.floor(i / 91), 1, 1, 1, 0, 0, 0, 1, 200, 200, 200, 0],
      });
    }
    e.replaceProject(data, { privateReset: true });
    const tree = document.getElementById("explorer-tree");
    // Every row is visible: the tree stands for one row per record.
    const rows = e.nodes.size;
    const elements = () => tree.querySelectorAll(".explorer-row").length;

    // Anchor: the same number of bare rows, built off-document and swapped in once.
    const box = document.createElement("div");
    box.style.cssText = "position: fixed; left: 0; top: 0; width: 200px; height: 300px; overflow: auto";
    document.body.append(box);
    const anchor = () => {
      const fragment = document.createDocumentFragment();
      for (let r = 0; r < rows; r++) {
        const div = document.createElement("div");
        div.textContent = `Row ${r}`;
        fragment.append(div);
      }
      box.replaceChildren(fragment);
    };
    const time = (f) => {
      const start = performance.now();
      f();
      return performance.now() - start;
    };

    // Each round runs the anchor and the measured work back to back, so that the ratio of
    // the pair holds even when the machine's load changes between rounds.
    const figures = { anchor: [], anchorLayout: [], rebuild: [], rebuildLayout: [], selectOne: [], selectMany: [] };
    const ratios = { rebuild: [], rebuildLayout: [], selectOne: [], selectMany: [] };
    const collapseFirst = () => {
      // A click on the first toggle collapses that chain (a rebuild of its own, not measured).
      tree.querySelector(".explorer-toggle").click();
      document.activeElement.blur();
      void tree.offsetHeight;
    };
    // Like the tree, the anchor replaces rows that are on screen and laid out.
    anchor();
    for (let i = 0; i < rounds; i++) {
      void box.offsetHeight;
      const a = time(anchor);
      const aLayout = a + time(() => void box.offsetHeight);
      figures.anchor.push(a);
      figures.anchorLayout.push(aLayout);

      // Full rebuild: the chain opens again, every row is made afresh.
      collapseFirst();
      const r = time(() => {
        e.explorer.reveal(["p0"]);
        e.explorer.render();
      });
      const rLayout = r + time(() => void tree.offsetHeight);
      figures.rebuild.push(r);
      figures.rebuildLayout.push(rLayout);
      ratios.rebuild.push(r / a);
      ratios.rebuildLayout.push(rLayout / aLayout);

      // Selection only: the core's selection set changes, then the Explorer renders.
      let one = 0;
      for (const id of ["p5", "m4000", "p8190", "m12"]) {
        e.selected.clear();
        e.selected.add(id);
        one = Math.max(
          one,
          time(() => e.explorer.render()),
        );
      }
      figures.selectOne.push(one);
      ratios.selectOne.push(one / a);
      // Every second record selected at once, then none.
      let many = 0;
      for (const take of [(k) => k % 2 === 0, () => false]) {
        e.selected.clear();
        let k = 0;
        for (const id of e.nodes.keys()) if (take(k++)) e.selected.add(id);
        many = Math.max(
          many,
          time(() => e.explorer.render()),
        );
      }
      figures.selectMany.push(many);
      ratios.selectMany.push(many / a);
    }
    box.remove();
    const result = { rows, rounds, elements: elements() };
    for (const [key, list] of Object.entries(figures)) result[key] = median(list);
    for (const [key, list] of Object.entries(ratios)) result[`${key}Ratio`] = median(list);
    return result;
  }, ROUNDS);
  const f = (v) => v.toFixed(1);
  const r = (v) => v.toFixed(2);
  console.log(
    `rows: ${figures.rows} (${figures.elements} row elements); medians of ${figures.rounds} rounds, each paired with its own anchor run`,
  );
  console.log(
    `anchor, ${figures.rows} bare rows in a fragment: ${f(figures.anchor)} ms, with style and layout ${f(figures.anchorLayout)} ms`,
  );
  console.log(
    `full rebuild: ${f(figures.rebuild)} ms (goal <= 0.2x the anchor), ${r(figures.rebuildRatio)}x anchor; with style and layout ${f(figures.rebuildLayout)} ms, ${r(figures.rebuildLayoutRatio)}x`,
  );
  console.log(
    `selection-only render, one selected (worst of 4): ${f(figures.selectOne)} ms (goal <= 4), ${r(figures.selectOneRatio)}x anchor`,
  );
  console.log(
    `selection-only render, 8193 selected or none (worst of 2): ${f(figures.selectMany)} ms, ${r(figures.selectManyRatio)}x anchor`,
  );
  if (problems.console.length) console.log(`page errors: ${problems.console.length}, first: ${problems.console[0]}`);
} finally {
  await browser.close();
  await studio.stop();
}
