// ---- Local storage (every access guarded: storage may be off, full or damaged) ----

// `getBacking` returns the Storage object; reaching it may itself throw.
function createStorage(getBacking) {
  function get(key) {
    try {
      return getBacking().getItem(key);
    } catch (e) {
      return null;
    }
  }

  function set(key, makeValue) {
    try {
      getBacking().setItem(key, makeValue());
    } catch (e) {
      // Full or unavailable storage leaves the state in memory as it is.
    }
  }

  function readJson(key) {
    const text = get(key);
    if (text === null) return undefined;
    try {
      return parseJsonExact(text);
    } catch (e) {
      return undefined;
    }
  }

  return { get: get, set: set, readJson: readJson };
}

