// The page's start: health and library first, then the panels that depend on where the page
// is open (pairing on another device, the pairing code and addresses on the computer itself).

import { call, fetchIfChanged, onUnpaired, streamArray } from './api.js';
import { correctedCopySorter, SpaceView, withoutCorrectedCopies } from './copies.js';
import { FolderChooser, foundSentence } from './firstrun.js';
import { Library } from './library.js';
import { explain, notAnswering, showFailure, showMessage } from './messages.js';
import { refreshProgress } from './progress.js';
import { Shelves } from './shelves.js';

const $ = (id) => document.getElementById(id);
const numberFormat = new Intl.NumberFormat();

let health = { mkvReady: true, mediaTools: {} };

// The replies index.html asked for before the modules loaded, each used once: a later load (after
// pairing or a change of folder) asks again.
function takeEarly(name) {
  const early = window.ovennaEarly?.[name];
  if (early) delete window.ovennaEarly[name];
  return early;
}

const library = new Library({
  list: $('list'),
  search: $('search'),
  count: $('count'),
  tabs: [...document.querySelectorAll('[role=tab]')],
  clearFilter: $('clear-filter'),
  playAll: $('play-all'),
  shuffleAll: $('shuffle-all'),
}, {
  onPlay: (...choice) => (player ? player.play(...choice) : playerLoaded.then(() => player.play(...choice))),
  onQueue: (track, where) => withPlayer((ready) => (where === 'next' ? ready.playAfter(track) : ready.addToQueue(track))),
});
const shelves = new Shelves(library, (track, queue) => library.onPlay(track, queue), {
  continueRow: $('continue'), continueList: $('continue-list'), recentRow: $('recent'), recentList: $('recent-list'),
  nextRow: $('next-up'), nextList: $('next-up-list'),
});
// The player's modules load beside the list instead of before it: the first rows do not wait for
// them, and a track chosen in the meantime plays once they are there. Once they are, a track
// starts within the click that chose it, as browsers want for sound.
let player = null;
const playerLoaded = import('./player.js').then(({ Player }) => {
  player = new Player(library, () => health, { onRescan: rescan });
  if (document.body.dataset.listShown) player.libraryChanged();
});
const withPlayer = (use) => (player ? use(player) : playerLoaded.then(() => use(player)));

// The folder choice in the library area while there is nothing to play, and the space the
// copies take. A corrected copy is shown under its source video, not as a video of its own.
const chooser = new FolderChooser({ onChoose: (root) => chooseRoot(root) });
new SpaceView((id) => library.trackById(id)?.title || id.split('/').pop());

// Makes `root` the library and resolves with what was found there; throws the refusal.
async function chooseRoot(root) {
  const reply = await call('/library/set-root', { method: 'POST', body: { root } });
  await Promise.all([loadHealth(), loadLibrary()]);
  const sentence = foundSentence(reply.root, library.tracks);
  const note = $('library-note');
  note.textContent = sentence;
  note.hidden = false;
  if (library.tracks.length) $('library').focus({ preventScroll: false });
  return sentence;
}

// Scans the current library folder again (the list also follows the folder by itself; this is
// for when a person wants it now).
async function rescan() {
  await call('/library/set-root', { method: 'POST', body: { root: health.root } });
  await Promise.all([loadHealth(), loadLibrary()]);
}

// A banner while the service does not answer; it goes when the service is back.
function showOffline(offline) {
  const banner = $('offline');
  if (offline) banner.textContent = notAnswering;
  banner.hidden = !offline;
  document.dispatchEvent(new CustomEvent('ovenna:offline', { detail: { offline } }));
}

onUnpaired(() => showPairing());

function showPairing() {
  $('main').hidden = true;
  $('pairing').hidden = false;
  $('health').textContent = 'Not paired yet.';
  $('pair-code').focus();
}

async function loadHealth() {
  health = await call('/health', { early: takeEarly('health') });
  const root = health.root || 'no library folder chosen';
  $('health').textContent = `${root} · ${numberFormat.format(health.trackCount)} ${health.trackCount === 1 ? 'track' : 'tracks'}`;
  if (!$('root-input').value) $('root-input').value = health.root || '';
  chooser.show(health);
  showTools();
}

// Says plainly when FFmpeg or FFprobe is missing, instead of letting buttons fail.
function showTools() {
  const notice = $('tools');
  if (health.mkvReady) {
    notice.hidden = true;
    return;
  }
  const missing = ['ffmpeg', 'ffprobe'].filter((tool) => !health.mediaTools?.[tool]?.available);
  const names = missing.map((tool) => (tool === 'ffmpeg' ? 'FFmpeg' : 'FFprobe')).join(' and ');
  notice.replaceChildren();
  const heading = document.createElement('strong');
  heading.textContent = `${names || 'FFmpeg and FFprobe'} ${missing.length === 1 ? 'was' : 'were'} not found.`;
  const text = document.createElement('span');
  text.textContent = ' Music, MP4 and other browser-ready files play as usual; MKV preparation, ' +
    'Voice Sync and corrected copies need both tools. Install FFmpeg (it brings FFprobe): on ' +
    'Debian or Ubuntu “sudo apt install ffmpeg”, on Windows “winget install ffmpeg”, on macOS ' +
    '“brew install ffmpeg”. Then restart Ovenna so that it finds them.';
  notice.append(heading, text);
  notice.hidden = false;
}

// The list arrives in slices. The first rows are drawn as soon as the first slice is read, and
// the page stays responsive while the rest comes: the reading pauses for a frame now and then,
// since slices that are already there would otherwise be read without a break.
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

// The entity tag of the list on screen: the page asks for the list again only when it changed.
let listTag = null;
let loads = 0;

async function loadLibrary() {
  loads++;
  library.beginLoad();
  const copies = correctedCopySorter();
  let first = true;
  let lastPause = performance.now();
  listTag = await streamArray('/library/list', async (batch) => {
    library.appendTracks(copies.take(batch));
    if (first) {
      first = false;
      performance.mark('ovenna:first-slice', { detail: batch.length });
      await nextFrame();
      performance.mark('ovenna:first-rows');
      lastPause = performance.now();
    } else if (performance.now() - lastPause > 50) {
      await nextFrame();
      lastPause = performance.now();
    }
  }, { early: takeEarly('list') });
  library.appendTracks(copies.rest());
  library.endLoad();
  shelves.show();
  player?.libraryChanged();
  followProgress();
  performance.mark('ovenna:list-shown');
  document.body.dataset.listShown = 'true';
  detailsTag = null;
  followDetails();
}

// The tags and lengths of the list's tracks, fetched beside the list and asked for again (with
// the tag of the last reply) while the service is still reading them, and after every change.
let detailsTag = null;
let followingDetails = false;

let detailsAskedAt = 0;
let detailsTookMs = 0;

async function followDetails() {
  if (followingDetails || document.hidden || library.loading || !listTag) return;
  // A large library's details take a while to send: they are asked for again only after four
  // times as long as the last reply took, so the page never spends most of its time on them.
  if (performance.now() - detailsAskedAt < 4 * detailsTookMs) return;
  followingDetails = true;
  detailsAskedAt = performance.now();
  const load = loads;
  try {
    const changed = await fetchIfChanged('/library/details', detailsTag);
    if (changed && load === loads && !library.loading) {
      detailsTag = changed.tag;
      library.applyDetails(changed.value);
      document.body.dataset.detailsVersion = String(Number(document.body.dataset.detailsVersion || 0) + 1);
      if (changed.value.complete) document.body.dataset.detailsComplete = 'true';
    }
  } catch {
    // The list's own follow-up says when the service cannot be reached; the folder names stay.
  } finally {
    detailsTookMs = performance.now() - detailsAskedAt;
    followingDetails = false;
  }
}

// While the page is visible it asks whether the list changed (a 304 when not, which costs the
// service next to nothing) and puts a changed one in place without disturbing the view.
const followIntervalMs = 1500;
let following = false;

async function followLibrary() {
  if (following || document.hidden || library.loading || !listTag) return;
  following = true;
  const load = loads;
  try {
    const changed = await fetchIfChanged('/library/list', listTag);
    showOffline(false);
    // A load that began meanwhile (another folder) is newer than this reply.
    if (changed && load === loads && !library.loading) {
      listTag = changed.tag;
      library.replaceTracks(withoutCorrectedCopies(changed.value));
      shelves.show();
      player?.libraryChanged();
      document.body.dataset.listVersion = String(Number(document.body.dataset.listVersion || 0) + 1);
      await loadHealth();
    }
  } catch (error) {
    // The next round asks again; a refusal (such as 401) is shown by the call that caused it.
    showOffline(error.status === 0);
  } finally {
    following = false;
  }
}
setInterval(followLibrary, followIntervalMs);

// Where each track was left off, on this device or another, asked for again like the list.
let followingProgress = false;
async function followProgress() {
  if (followingProgress || document.hidden || library.loading || !listTag) return;
  followingProgress = true;
  try {
    await refreshProgress();
  } catch {
    // The list's own follow-up says when the service cannot be reached.
  } finally {
    followingProgress = false;
  }
}
setInterval(followProgress, followIntervalMs);
document.addEventListener('visibilitychange', followProgress);
setInterval(followDetails, followIntervalMs);
document.addEventListener('visibilitychange', followDetails);
document.addEventListener('visibilitychange', followLibrary);

// The pairing code and the addresses, only on the computer itself: elsewhere "/local-info"
// refuses, and the panel stays hidden.
async function loadLocalInfo() {
  let info;
  try {
    info = await call('/local-info');
  } catch {
    return;
  }
  $('pair-code-shown').textContent = info.pairCode;
  const { qrSvg } = await import('./qr.js');
  const items = (info.lanUrls || []).map((url) => {
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = url;
    link.textContent = url;
    item.append(qrSvg(url, `QR code for ${url}`), link);
    return item;
  });
  if (!items.length) {
    const item = document.createElement('li');
    item.textContent = 'This computer has no address on a home network right now.';
    items.push(item);
  }
  $('lan-urls').replaceChildren(...items);
  $('devices').hidden = false;
  // Only this computer may browse its folders.
  $('browse-folders').hidden = false;
}

$('pair-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const result = $('pair-result');
  const code = $('pair-code').value.trim();
  if (!/^[0-9]{6}$/.test(code)) {
    showFailure(result, { sentence: 'Enter the six digits of the pairing code.', detail: '' });
    return;
  }
  showMessage(result, 'Pairing…');
  try {
    await call('/pair', { method: 'POST', body: { code } });
    showMessage(result);
    $('pairing').hidden = true;
    await start();
  } catch (error) {
    showFailure(result, explain(error, 'pair'));
  }
});

$('root-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const result = $('root-result');
  const button = event.submitter || event.target.querySelector('button');
  button.disabled = true;
  showMessage(result, 'Looking for music and videos…');
  try {
    showMessage(result, await chooseRoot($('root-input').value));
  } catch (error) {
    showFailure(result, explain(error, 'root'));
  } finally {
    button.disabled = false;
  }
});

async function start() {
  $('main').hidden = false;
  try {
    await Promise.all([loadHealth(), loadLibrary()]);
  } catch (error) {
    if (error.status === 401) return;  // the pairing form is showing
    const explained = explain(error);
    $('health').textContent = error.status === 0 ? 'Not connected.'
      : explained.detail ? `${explained.sentence} (${explained.detail})` : explained.sentence;
    showOffline(error.status === 0);
    // A service that is not running yet: the page loads by itself once it answers.
    if (error.status === 0) setTimeout(start, 3000);
    return;
  }
  showOffline(false);
  loadLocalInfo();
}

start();
