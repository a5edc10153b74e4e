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
export async function call(path, { method = 'GET', body } = {}) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let reply;
  try {
    reply = await fetch(path, init);
  } catch {
    throw new ServiceError(0, 'The service cannot be reached. Is Ovenna still running?');
  }
  if (!reply.ok) {
    const text = (await reply.text()).trim();
    const error = new ServiceError(reply.status, text || `${reply.status} ${reply.statusText}`);
    if (reply.status === 401) unpairedListeners.forEach((listener) => listener(error));
    throw error;
  }
  const text = await reply.text();
  return text ? JSON.parse(text) : null;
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
