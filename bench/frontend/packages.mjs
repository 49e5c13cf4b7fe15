// The front end's node_modules for the benchmarks' scripts: `frontend` is its
// folder, `requireFrontend` resolves from it, and `load` gives a package,
// CommonJS ones through require, ES modules through their entry file.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '../../shell/frontend');
export const requireFrontend = createRequire(join(frontend, 'package.json'));
export const load = async (name) => {
  try {
    return requireFrontend(name);
  } catch {
    const folder = join(frontend, 'node_modules', name);
    const exported = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8')).exports['.'];
    const entry = typeof exported === 'string' ? exported : (exported.import?.default ?? exported.import ?? exported.default);
    return import(pathToFileURL(join(folder, entry)).href);
  }
};
