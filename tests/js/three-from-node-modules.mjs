// The page imports three.js from "./vendor/", which only the served tree holds (the build
// adds it from node_modules). Importing this module first sends those imports to
// node_modules, so page modules that use three.js load in Node; import them dynamically
// after it, since static imports are resolved before this module runs.
import { register } from "node:module";

const build = new URL("../../node_modules/three/build/", import.meta.url).href;
register(
  `data:text/javascript,${encodeURIComponent(`
  export async function resolve(specifier, context, next) {
    const m = /\\/vendor\\/(three\\.(?:module|core)\\.min\\.js)$/.exec(specifier);
    return next(m ? ${JSON.stringify(build)} + m[1] : specifier, context);
  }`)}`,
);
