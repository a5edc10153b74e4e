// Calls to the service that served this page. Refusals arrive as plain text, which is shown to
// the user as it stands; a 401 means this device still has to be paired.

export class ServiceError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const unpairedListeners = new Set();

// `listener` runs whenever a call is refused with 401.
export function onUnpaired(listener) {
  unpairedListeners.add(listener);
}

// Sends one request and returns the decoded JSON reply (null for an empty one). Throws a
// ServiceError carrying the service's own message for any status other than 2xx, and for a
// network failure.
// `early`, when given, is a fetch of the same request that the page started before this module
// loaded; it is used instead of a new one.
export async function call(path, { method = 'GET', body, early } = {}) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const reply = await replyOf(early || fetch(path, init));
  const text = await reply.text();
  return text ? JSON.parse(text) : null;
}

// The reply of a fetch when its status is 2xx or 304; otherwise the refusal as a ServiceError.
async function replyOf(pending) {
  let reply;
  try {
    reply = await pending;
  } catch {
    throw new ServiceError(0, 'The service cannot be reached. Is Ovenna still running?');
  }
  // A 304 only answers the page's own If-None-Match (fetchIfChanged()).
  if (!reply.ok && reply.status !== 304) {
    const text = (await reply.text()).trim();
    const error = new ServiceError(reply.status, text || `${reply.status} ${reply.statusText}`);
    if (reply.status === 401) unpairedListeners.forEach((listener) => listener(error));
    throw error;
  }
  return reply;
}

// Reads a JSON array of objects as it arrives and hands the complete objects to `onBatch` a
// slice at a time, so the first ones can be shown while the rest is still on its way; a promise
// that `onBatch` returns is awaited before the next slice. `early` as for call(). Throws like
// call() on a refusal.
// Resolves, once the whole array has been read, with the reply's entity tag (null without one).
export async function streamArray(path, onBatch, { early } = {}) {
  const reply = await replyOf(early || fetch(path));
  const tag = reply.headers.get('ETag');
  const reader = reply.body.pipeThrough(new TextDecoderStream()).getReader();
  await readArraySlices({
    async* [Symbol.asyncIterator]() {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        yield value;
      }
    },
  }, onBatch);
  return tag;
}

// Asks for `path` again unless it still has the entity tag `tag`: resolves with null when it
// does (304), else with the new reply's decoded JSON and tag. Throws like call().
export async function fetchIfChanged(path, tag) {
  const headers = tag ? { 'If-None-Match': tag } : {};
  // The page's own tag decides; the browser's cache must not answer for the service.
  const reply = await replyOf(fetch(path, { headers, cache: 'no-store' }));
  if (reply.status === 304) return null;
  return { value: await reply.json(), tag: reply.headers.get('ETag') };
}

// The parsing half of streamArray(): `chunks` yields the text of one JSON array in pieces of
// any size. Throws a ServiceError when the text ends before the array does.
export async function readArraySlices(chunks, onBatch) {
  // The text not handed on yet: after the array's "[" at first, then from the "," that follows
  // the last element handed on.
  let pending = '';
  let opened = false;
  for await (const chunk of chunks) {
    pending += chunk;
    if (!opened) {
      const bracket = pending.indexOf('[');
      if (bracket < 0) continue;
      pending = pending.slice(bracket + 1);
      opened = true;
    }
    // Cut after the last "}". If that brace lies inside a string the slice ends inside that
    // string and cannot parse; then wait for more text. A slice that parses ends on an element.
    const end = pending.lastIndexOf('}');
    if (end < 0) continue;
    let batch;
    try {
      batch = JSON.parse(`[${pending.slice(0, end + 1).replace(/^\s*,/, '')}]`);
    } catch {
      continue;
    }
    pending = pending.slice(end + 1);
    await onBatch(batch);
  }
  const incomplete = new ServiceError(0, 'The library list arrived incomplete.');
  const rest = pending.trim().replace(/^,/, '');
  if (!opened || !rest.endsWith(']')) throw incomplete;
  let last;
  try {
    last = JSON.parse(`[${rest}`);
  } catch {
    throw incomplete;
  }
  if (last.length) await onBatch(last);
}

// "path?a=1&b=2" with every value form-encoded.
export function withQuery(path, params) {
  return `${path}?${new URLSearchParams(params)}`;
}

// Polls a preparation endpoint until its record reads "ready" or "error". `start` asks for the
// work (a POST), `poll` reads the record (a GET), `onRecord` sees every reply. Resolves with the
// last reply; rejects with the service's refusal. `isCurrent` returning false stops the polling
// quietly (resolves null), so a newer request can replace an older one.
export async function runJob({ start, poll, onRecord, isCurrent = () => true, intervalMs = 400 }) {
  let reply = await start();
  for (;;) {
    if (!isCurrent()) return null;
    onRecord(reply);
    const status = reply.preparation.status;
    if (status === 'ready' || status === 'error') return reply;
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
    if (!isCurrent()) return null;
    reply = await poll();
  }
}

// The address of a track's picture at one of the sizes the service makes (96, 300 or 600);
// null while the library's details have not named one.
export function artUrl(track, size) {
  return track.art ? `${track.art}&size=${size}` : null;
}
