// The release server: answers which version of the program is the latest published one.

import { HttpError, expectField, sendJSON } from './lib/http.mjs';

export const RELEASE_ROUTE = '/api/version/latest';
export const DEFAULT_RELEASE = Object.freeze({ version: 'v1.2.8', release_date: '2026-12-01' });

export function registerRelease(router, state) {
  const release = state.slice('release', () => ({ ...DEFAULT_RELEASE }));

  router.get(RELEASE_ROUTE, ({ res }) => sendJSON(res, 200, release.get()));

  // {"version", "release_date"}: either may be left out to keep its current value.
  router.post('/_control/release', ({ res, json }) => {
    const body = json();
    const version = expectField(body, 'version', 'string');
    const releaseDate = expectField(body, 'release_date', 'string');
    if (version === undefined && releaseDate === undefined) {
      throw new HttpError(400, 'give "version" and/or "release_date"');
    }
    const next = { ...release.get() };
    if (version !== undefined) next.version = version;
    if (releaseDate !== undefined) next.release_date = releaseDate;
    release.set(next);
    sendJSON(res, 200, next);
  });
}
