// A new user's first run and the space the copies take, in headless Chromium against the real
// service: the library area offers the folders of this computer and ends with what was found,
// at desktop and phone sizes; two films that only share a folder are not a series while named
// episodes are (and the naming rule over a table of names); conversions and audio tracks are
// told in plain words; the space view removes a prepared copy and refuses a file Ovenna cannot
// prove is its own.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  accessibilityViolations, endRun, ffmpeg, importPageModule, launchBrowser, openServicePage, phone, startRun, tempFolder,
} from './harness.mjs';

const folder = tempFolder('ovenna-e2e-firstrun-');
const home = join(folder, 'home');
const media = join(home, 'Media');
const desktop = { viewport: { width: 1280, height: 800 } };
let run;
let service;

async function clip(relative, seconds = 2) {
  const path = join(media, relative);
  mkdirSync(dirname(path), { recursive: true });
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=160x120:r=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
                '-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', path]);
  return path;
}

before(async () => {
  await Promise.all([
    clip('Films/Northern Pass.mkv'),
    clip('Films/Harbour Lights.mkv'),
    clip('Show/Show S01E01.mkv'),
    clip('Show/Show S01E02.mkv'),
    ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', '2', '-c:a', 'libmp3lame',
            join((mkdirSync(join(media, 'Songs'), { recursive: true }), media), 'Songs/Tune.mp3')]),
  ]);
  mkdirSync(join(media, '.hidden stuff'));
  // The Music folder the service starts with stays empty: a first run.
  run = await startRun(home);
  ({ service } = run);
});

after(() => endRun(run, folder));

async function post(path, body) {
  const reply = await fetch(service.url(path), { method: 'POST', body: JSON.stringify(body) });
  const text = await reply.text();
  assert.equal(reply.status, 200, text);
  return JSON.parse(text);
}

const folderNames = (page) => page.$$eval('#folder-list button', (buttons) => buttons.map((b) => b.firstChild.textContent));

async function openFolder(page, name) {
  await page.locator('#folder-list button', { hasText: name }).first().click();
  await page.waitForFunction((n) => document.getElementById('folder-current').textContent.endsWith(`/${n}`), name);
}

describe('the first run', () => {
  for (const [size, device] of [['desktop 1280 x 800', desktop], ['phone 390 x 844', phone]]) {
    test(`offers the folders of this computer in the library area and ends with the count (${size})`, async () => {
      await post('/library/set-root', { root: join(home, 'Music') });
      const browser = await launchBrowser({ device });
      try {
        const page = await openServicePage({ service, browser });
        await page.waitForSelector('#folder-list button');
        const box = await page.locator('#first-run').boundingBox();
        assert.ok(box.y < device.viewport.height / 2, `the folder choice starts in the first half screen (y = ${box.y})`);
        assert.deepEqual(await folderNames(page), ['Home', '/']);
        assert.deepEqual(await accessibilityViolations(page), []);

        await page.locator('#folder-list button', { hasText: 'Home' }).click();
        await page.waitForFunction(() => document.getElementById('folder-up').disabled === false);
        assert.deepEqual(await folderNames(page), ['Media', 'Music'], 'hidden folders are left out');
        assert.ok(await page.isDisabled('#folder-use'), 'the whole home folder is no library');
        await openFolder(page, 'Media');
        assert.deepEqual(await folderNames(page), ['Films', 'Show', 'Songs']);
        await page.click('#folder-use');
        await page.waitForFunction(() => !document.getElementById('library-note').hidden);
        assert.equal(await page.textContent('#library-note'), `Found 1 song and 4 videos in ${media}.`);
        assert.ok(await page.isHidden('#first-run'));
        assert.equal(await page.locator('#list [role=listitem]').count(), 5);
        assert.deepEqual(await accessibilityViolations(page), []);
        assert.deepEqual(page.problems, []);
      } finally {
        await browser.close();
      }
    });
  }
});

describe('series', () => {
  test('two films that share a folder are not episodes; named episodes are', async () => {
    await post('/library/set-root', { root: media });
    const page = await openServicePage(run);
    try {
      const row = (title) => page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: title }) });
      const grouped = page.waitForResponse((reply) => reply.url().includes('/library/mkv/group'));
      await row('Northern Pass').click();
      await grouped;
      await page.waitForSelector('#prepare:visible');
      assert.ok(await page.isHidden('#episodes'), 'a film is not "Episode 1 of 2"');

      await row('Show S01E02').click();
      await page.waitForSelector('#episodes:visible');
      assert.match(await page.textContent('#episode-position'), /^Episode 2 of 2 in Show$/);
      assert.deepEqual(page.problems, []);
    } finally {
      await page.close();
    }
  });
});

describe('names and words', () => {
  test('episodes are what names say; two films are not', async () => {
    const { episodesBeside } = await importPageModule('player/episode-names.js');
    const cases = [
      ['Films/Northern Pass.mkv', ['Films/Northern Pass.mkv', 'Films/Harbour Lights.mkv'], []],
      ['X/Show S01E02.mkv', ['X/Show S01E02.mkv', 'X/Show S01E01.mkv', 'X/Other S01E01.mkv', 'X/Film 1920x1080.mkv'],
       ['X/Show S01E01.mkv', 'X/Show S01E02.mkv']],
      ['X/show 1x02.mkv', ['X/show 1x02.mkv', 'X/Show.1x01.mkv'], ['X/Show.1x01.mkv', 'X/show 1x02.mkv']],
      ['X/Show - Episode 2.mkv', ['X/Show - Episode 10.mkv', 'X/Show - Episode 2.mkv'], ['X/Show - Episode 2.mkv', 'X/Show - Episode 10.mkv']],
      ['X/Show E02.mkv', ['X/Show E02.mkv', 'X/Show E01.mkv'], ['X/Show E01.mkv', 'X/Show E02.mkv']],
      ['TV/Show/Season 2/01 - A.mkv', ['TV/Show/Season 2/01 - A.mkv', 'TV/Show/Season 1/02 - B.mkv', 'TV/Show/Extras.mkv'],
       ['TV/Show/Season 1/02 - B.mkv', 'TV/Show/Season 2/01 - A.mkv']],
    ];
    for (const [id, ids, expected] of cases) assert.deepEqual(episodesBeside(id, ids), expected, id);
  });

  test('a conversion and an audio track are told in plain words, the technical line kept', async () => {
    const { audioTrackWords, conversionWords } = await importPageModule('media-words.js');
    const technical = 'MKV contains HEVC/H.265 video and AC3 6-channel audio. Ovenna is converting it to H.264 video with AAC stereo audio for reliable browser playback.';
    assert.deepEqual(conversionWords(technical),
                     { sentence: 'Needs converting for this browser (HEVC picture, AC3 5.1 sound).', detail: technical, kind: 'all' });
    assert.match(conversionWords('MKV contains H.264 video and AC3 6-channel audio. Ovenna is preserving the compatible video and converting the audio to AAC stereo for reliable browser playback.').sentence,
                 /^Needs its sound converting for this browser \(AC3 5\.1\); the H\.264 picture is kept\.$/);
    assert.equal(conversionWords('Preparing a browser-compatible local copy.'), null);
    assert.equal(audioTrackWords({ track: 0, codec: 'ac3', channels: 6, title: 'English 5.1' }, 'English'), 'English 5.1 (AC3)');
    assert.equal(audioTrackWords({ track: 1, codec: 'aac', channels: 2, title: 'Commentary' }, 'Japanese'), 'Japanese stereo (AAC) – Commentary');
  });
});

describe('space used by copies', () => {
  const id = 'Films/Northern Pass.mkv';
  const source = join(media, id);
  const copy = join(media, 'Films/Northern Pass.ovenna.mp4');
  const manifest = join(media, 'Films/Northern Pass.ovenna.json');

  async function prepare() {
    const path = `/library/mkv/prepare?${new URLSearchParams({ id, voiceSyncMs: '0' })}`;
    let reply = await post(path, {});
    for (const started = Date.now(); reply.preparation.status === 'preparing' && Date.now() - started < 60000;) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      reply = await (await fetch(service.url(path))).json();
    }
    assert.equal(reply.preparation.status, 'ready', JSON.stringify(reply));
  }

  async function openSpace(page) {
    await page.click('#space-show');
    await page.waitForSelector('#space-list li');
  }

  const removeButton = (page) => page.getByRole('button', { name: 'Remove the browser-ready copy of Northern Pass' });

  test('removes a prepared copy after a confirmation, leaving the source', async () => {
    await post('/library/set-root', { root: media });
    await prepare();
    const before = statSync(source);
    writeFileSync(join(media, 'Films/Harbour Lights.ovenna.mp4'), 'not made by Ovenna');
    // A corrected copy with its manifest, as the service writes them: the list names it as a
    // video, the page shows it under its source.
    const corrected = 'Films/Northern Pass.ovenna-synced.mp4';
    writeFileSync(join(media, corrected), 'corrected copy');
    writeFileSync(join(media, 'Films/Northern Pass.ovenna-synced.json'), `{"version":1,"sourceFile":"Northern Pass.mkv",` +
      `"sourceSize":${before.size},"sourceModified":${statSync(source, { bigint: true }).mtimeNs},"voiceSyncMs":150}`);
    for (const started = Date.now(); Date.now() - started < 20000;) {
      const list = await (await fetch(service.url('/library/list'))).json();
      if (list.some((track) => track.id === corrected)) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    const page = await openServicePage(run);
    try {
      assert.equal(await page.locator('#list [role=listitem]').count(), 5, 'the corrected copy is no video of its own');
      await openSpace(page);
      const text = await page.textContent('#space-list');
      assert.match(text, /Northern Pass · [0-9.]+ kB/);
      assert.match(await page.locator('#space-list > li', { hasText: 'Northern Pass' }).textContent(),
                   /Corrected copy \(Voice Sync\) · [0-9]+ bytes.*Northern Pass\.ovenna-synced\.mp4/s);
      assert.match(text, /Harbour Lights · 0 bytes.*Not removable here/s, 'a foreign file is shown, not offered');
      assert.match(await page.textContent('#space-total'), /^Ovenna's copies take [0-9.]+ kB in all\.$/);
      assert.deepEqual(await accessibilityViolations(page), []);

      const asked = [];
      page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.accept(); });
      await removeButton(page).click();
      await page.waitForFunction(() => /^Removed the browser-ready copy/.test(document.getElementById('space-result').textContent));
      assert.match(asked[0], /^Remove the browser-ready copy of “Northern Pass” \([0-9.]+ kB\)\? The original file stays/);
      assert.ok(!existsSync(copy) && !existsSync(manifest));
      assert.equal(await removeButton(page).count(), 0);
      const after = statSync(source);
      assert.deepEqual([after.size, after.mtimeMs], [before.size, before.mtimeMs], 'the source is untouched');
      assert.ok(existsSync(join(media, 'Films/Harbour Lights.ovenna.mp4')));
      assert.deepEqual(page.problems, []);
    } finally {
      await page.close();
    }
  });

  test('refuses a copy whose ownership it cannot prove, and says so', async () => {
    await prepare();
    const page = await openServicePage(run);
    try {
      await openSpace(page);
      // The manifest is someone else's by the time the removal is asked for.
      writeFileSync(manifest, '{"version":1,"sourceFile":"another.mkv"}');
      page.once('dialog', (dialog) => dialog.accept());
      await removeButton(page).click();
      await page.waitForSelector('#space-result.failed');
      assert.match(await page.textContent('#space-result'), /^Ovenna cannot prove this file is its own copy.*Details: A reserved \.ovenna\.mp4 file already exists without an Ovenna ownership manifest$/);
      assert.ok(existsSync(copy) && existsSync(manifest), 'nothing was removed');
      assert.deepEqual(page.problems, []);
    } finally {
      await page.close();
    }
  });
});
