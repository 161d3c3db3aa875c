// State shared by every party: the request log, injected faults, and one named slice
// per party. A reset puts every slice back to its initial value.

export class SandboxState {
  /** Requests seen on public (non-control) routes, oldest first. */
  requests = [];
  /** Injected faults by route path. */
  faults = new Map();
  #slices = new Map();
  #seq = 0;

  /** Registers a party's slice; returns accessors that survive resets. */
  slice(name, initial) {
    if (this.#slices.has(name)) throw new Error(`state slice "${name}" registered twice`);
    const entry = { initial, value: initial() };
    this.#slices.set(name, entry);
    return {
      get: () => entry.value,
      set: (value) => { entry.value = value; },
    };
  }

  recordRequest(record) {
    this.requests.push({ seq: ++this.#seq, ...record });
  }

  reset() {
    this.requests = [];
    this.faults.clear();
    for (const entry of this.#slices.values()) entry.value = entry.initial();
  }
}
