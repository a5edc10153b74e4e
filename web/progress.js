// Where each track was left off, as the service keeps it for every device: the last reply of
// "/library/progress", asked for again only when its entity tag changed, and the saves of
// this page.

import { fetchIfChanged } from './api.js';

const path = '/library/progress';
let tag = null;
let states = new Map();       // id → { positionMs, durationMs, played, playCount, lastPlayedAt }
let recentlyAdded = [];       // [{ id, addedAt }], newest first
const listeners = new Set();

// `listener()` runs whenever the stored states changed.
export function onProgress(listener) {
  listeners.add(listener);
}

// The stored state of track `id`, or undefined.
export function stateOf(id) {
  return states.get(id);
}

// Every stored state as [id, state] pairs, and the newest files.
export function allStates() {
  return [...states];
}
export function newestFiles() {
  return recentlyAdded;
}

// Asks the service again (a 304 when nothing changed). Throws the service's refusal.
export async function refreshProgress() {
  const changed = await fetchIfChanged(path, tag);
  if (!changed) return;
  tag = changed.tag;
  states = new Map((changed.value.items || []).map((item) => [item.id, item]));
  recentlyAdded = changed.value.recentlyAdded || [];
  listeners.forEach((listener) => listener());
}

// Saves where track `id` is, also while the page closes: a beacon (its text/plain body needs no
// pre-flight), or a fetch that outlives the page where a beacon is refused.
export function saveProgress(id, positionMs, durationMs) {
  const body = JSON.stringify({ id, positionMs, durationMs });
  const sent = navigator.sendBeacon?.(path, new Blob([body], { type: 'text/plain' }));
  if (!sent) fetch(path, { method: 'POST', body, keepalive: true }).catch(() => {});
}
