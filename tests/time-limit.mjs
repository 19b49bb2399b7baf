// Preloaded by the test runs (node --import): gives every test and hook that sets no time-out
// of its own a limit of QS_TEST_TIMEOUT_MS milliseconds, so that a test that waits for ever
// fails under its own name and the run goes on. (node --test's --test-timeout limits each
// file as a whole.) Subtests count against their parent's limit.
import { createRequire, syncBuiltinESMExports } from "node:module";

const limit = Number(process.env.QS_TEST_TIMEOUT_MS);
if (Number.isFinite(limit) && limit > 0) {
  const nodeTest = createRequire(import.meta.url)("node:test");
  const withLimit = (options) => ({ timeout: limit, ...options });
  // test(name?, options?, fn?)
  const limitedTest = (run) =>
    function (...args) {
      const at = typeof args[0] === "string" ? 1 : 0;
      if (typeof args[at] === "object" && args[at] !== null) args[at] = withLimit(args[at]);
      else args.splice(at, 0, withLimit());
      return run.apply(this, args);
    };
  // before(fn?, options?)
  const limitedHook = (run) =>
    function (fn, options) {
      return run.call(this, fn, withLimit(options));
    };
  for (const key of ["test", "it"]) nodeTest[key] = limitedTest(nodeTest[key]);
  for (const key of ["before", "after", "beforeEach", "afterEach"]) nodeTest[key] = limitedHook(nodeTest[key]);
  syncBuiltinESMExports();
}
