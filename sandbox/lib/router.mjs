// A minimal method + path router. Paths may hold ":name" segments so later parties
// (relay, issuer, marketplace) can route by identifier.

export class Router {
  #routes = [];

  get(pattern, handler) { return this.add('GET', pattern, handler); }
  post(pattern, handler) { return this.add('POST', pattern, handler); }
  put(pattern, handler) { return this.add('PUT', pattern, handler); }
  delete(pattern, handler) { return this.add('DELETE', pattern, handler); }

  add(method, pattern, handler) {
    this.#routes.push({ method, pattern, segments: split(pattern), handler });
    return this;
  }

  /**
   * Finds the handler for a request.
   * Returns {handler, params, pattern}, {allowed: [...]} when only the method is wrong, or null.
   */
  match(method, path) {
    const segments = split(path);
    const allowed = [];
    for (const route of this.#routes) {
      const params = matchSegments(route.segments, segments);
      if (!params) continue;
      if (route.method === method) return { handler: route.handler, params, pattern: route.pattern };
      allowed.push(route.method);
    }
    return allowed.length > 0 ? { allowed } : null;
  }
}

function split(path) {
  return path.split('/').filter((s) => s !== '');
}

function matchSegments(pattern, actual) {
  if (pattern.length !== actual.length) return null;
  const params = {};
  for (let i = 0; i < pattern.length; i++) {
    if (pattern[i].startsWith(':')) {
      params[pattern[i].slice(1)] = decodeURIComponent(actual[i]);
    } else if (pattern[i] !== actual[i]) {
      return null;
    }
  }
  return params;
}
