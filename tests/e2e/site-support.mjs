// A studio wired to the reference game site over HTTPS: the site runs in this process,
// the studio (studio-serve) trusts the site's test CA and proxies the page's calls to it.
import { startSite } from "../site/server.mjs";
import { startStudio, tempDir } from "./harness.mjs";

export const ACCOUNTS = {
  ada: { username: "ada", password: "lovelace-1815" },
  grace: { username: "grace", password: "hopper-1906" },
};

// Resolves with { site, studio, url, events, stop() }; `events` collects the site's events
// (requests, TLS handshakes) for tests that check what reached the site.
export async function startStudioWithSite({ dataDir = tempDir(), siteOptions = {} } = {}) {
  const events = [];
  const site = await startSite({ onEvent: (e) => events.push(e), ...siteOptions });
  let studio;
  try {
    studio = await startStudio({ dataDir, args: ["--site", site.origin, "--ca", site.ca] });
  } catch (e) {
    await site.close();
    throw e;
  }
  const stop = async () => {
    await studio.stop();
    await site.close();
  };
  return { site, studio, url: studio.url, events, stop };
}
