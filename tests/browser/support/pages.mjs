// The pages as the binary serves them: a test takes them from GET / and GET /hud of the real binary.
import { Tarnwick, fetchPage } from "./tarnwick.mjs";

let cache = null;

export async function servedPages() {
  if (cache) return cache;
  const app = new Tarnwick();
  await app.start();
  try {
    cache = { settings: await fetchPage("/"), hud: await fetchPage("/hud") };
  } finally {
    await app.stop();
  }
  return cache;
}
