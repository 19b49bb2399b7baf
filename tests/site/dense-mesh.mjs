// A mesh of over 100,000 triangles, made in memory when the site starts instead of being
// kept as a multi-megabyte OBJ file (the page's OBJ reader would refuse it anyway). It is
// built so that its JSON answer stays well inside the studio's relay limit: 1000 vertices
// on a sphere, so every index has at most three digits, and 101 overlapping shells of
// triangles between them.
const VERTICES = 1000;
const SHELLS = 101;
const GOLDEN_ANGLE = Math.PI * (3 - Math.sqrt(5));

// Rounds as the mesh format does: six decimals, halves towards positive infinity.
const round6 = (v) => Math.floor(v * 1000000 + 0.5) / 1000000 + 0;

export function tangleMesh() {
  const points = [];
  for (let i = 0; i < VERTICES; i++) {
    const y = 1 - (2 * (i + 0.5)) / VERTICES;
    const r = Math.sqrt(1 - y * y);
    points.push([r * Math.cos(i * GOLDEN_ANGLE), y, r * Math.sin(i * GOLDEN_ANGLE)]);
  }
  const low = [0, 1, 2].map((a) => Math.min(...points.map((p) => p[a])));
  const high = [0, 1, 2].map((a) => Math.max(...points.map((p) => p[a])));
  // Vertices are numbered in the order in which the triangles first use them.
  const corners = [];
  for (let shell = 1; shell <= SHELLS; shell++) {
    for (let i = 0; i < VERTICES; i++) {
      corners.push(i, (i + shell) % VERTICES, (i + shell + 34) % VERTICES);
    }
  }
  const number = new Map();
  const positions = [];
  const indices = corners.map((corner) => {
    if (!number.has(corner)) {
      number.set(corner, number.size);
      const p = points[corner];
      for (let a = 0; a < 3; a++) positions.push(round6((p[a] - low[a]) / (high[a] - low[a]) - 0.5));
    }
    return number.get(corner);
  });
  return { positions, indices };
}
