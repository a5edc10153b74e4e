// The service's own page in headless Chromium against the real service and a small library made
// with FFmpeg: listing and search, MP4 playback with a seek, MKV preparation with its progress,
// Voice Sync previews and saved timings, and pairing from a second network namespace.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  chromiumInNamespace, ffmpeg, filmCues, freePort, launchBrowser, makeLibrary, makeNamespacePair, makeTwoLanguageFilm,
  phone, startService, tempFolder, accessibilityViolations, waitUntilPlayedPast, startRun, endRun, openServicePage,
} from './harness.mjs';

const folder = tempFolder('ovenna-e2e-');
const home = join(folder, 'home');
let run;
let service;
let browser;

before(async () => {
  await makeLibrary(join(home, 'Music'));
  run = await startRun(home);
  ({ service, browser } = run);
});

after(() => endRun(run, folder));

function openPage() {
  return openServicePage(run);
}

function row(page, title) {
  return page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: title }) });
}

// Reads a QR code given as rows of booleans with zbarimg, from a picture four pixels a module.
function decodeQr(modules) {
  const scale = 4, quiet = 4, size = (modules.length + 2 * quiet) * scale;
  const lines = [`P2 ${size} ${size} 255`];
  for (let y = 0; y < size; y++) {
    const row = [];
    for (let x = 0; x < size; x++) {
      const my = Math.floor(y / scale) - quiet, mx = Math.floor(x / scale) - quiet;
      row.push(modules[my]?.[mx] ? 0 : 255);
    }
    lines.push(row.join(' '));
  }
  const picture = join(folder, 'qr.pgm');
  writeFileSync(picture, `${lines.join('\n')}\n`);
  return execFileSync('zbarimg', ['--quiet', '--raw', picture], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trimEnd();
}

const source = (page) => page.$eval('#video', (video) => video.getAttribute('src') || '');

// Pairs of visible boxes among the page's blocks that overlap by more than a pixel, and blocks
// that stick out of the window sideways. An element inside another is not compared with it.
function layoutFaults(page) {
  return page.evaluate(() => {
    const selectors = [
      'header.top', '#tools', '#offline', '.library-head', '#library .tabs', '#library .filter-line', '#list',
      '#now-title', '#now-detail', '.stage', '#play-error', '#transport', '#tracks', '#prepare', '#episodes',
      '#voicesync .slider', '#voicesync .row', '#sync-message', '#devices', '#root-form',
    ];
    const boxes = selectors.map((selector) => [selector, document.querySelector(selector)])
      .filter(([, element]) => element && element.getClientRects().length > 0)
      .map(([selector, element]) => [selector, element.getBoundingClientRect()]);
    const faults = [];
    for (let i = 0; i < boxes.length; i++) {
      const [a, boxA] = boxes[i];
      if (boxA.left < -1 || boxA.right > window.innerWidth + 1) faults.push(`${a} sticks out: ${boxA.left}..${boxA.right}`);
      for (let j = i + 1; j < boxes.length; j++) {
        const [b, boxB] = boxes[j];
        const width = Math.min(boxA.right, boxB.right) - Math.max(boxA.left, boxB.left);
        const height = Math.min(boxA.bottom, boxB.bottom) - Math.max(boxA.top, boxB.top);
        if (width > 1 && height > 1) faults.push(`${a} overlaps ${b} by ${Math.round(width)}x${Math.round(height)}`);
      }
    }
    const page = document.scrollingElement;
    if (page.scrollWidth > page.clientWidth + 1) faults.push(`the page scrolls sideways: ${page.scrollWidth} > ${page.clientWidth}`);
    return faults;
  });
}

describe('library', () => {
  test('lists every track with root and count, and searches as you type', async () => {
    const page = await openPage();
    await page.waitForSelector('#list [role=listitem]');
    const titles = await page.$$eval('#list .main', (rows) => rows.map((r) => r.textContent));
    assert.deepEqual(titles.sort(), ['Flash Beep', 'Harbour Walk', 'Opening', 'Pilot', 'Second']);
    assert.match(await page.textContent('#health'), /Music · 5 tracks/);
    assert.equal(await page.isHidden('#tools'), true, 'FFmpeg is installed, so no tools note');

    await page.fill('#search', 'season pil');
    await page.waitForFunction(() => document.querySelectorAll('#list [role=listitem]').length === 1);
    assert.equal(await page.textContent('#list .main'), 'Pilot');
    assert.match(await page.textContent('#count'), /1 track matching/);

    await page.fill('#search', '');
    await page.click('#tab-artists');
    await row(page, 'Nina Park').focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#list [role=listitem]').length === 1);
    assert.equal(await page.textContent('#list .main'), 'Opening');
    assert.equal(await page.evaluate(() => document.activeElement.closest('#list [role=listitem]')?.textContent),
      'OpeningNina Park · Quiet Rooms', 'the keyboard goes on from the artist\'s first track');
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('reads the list in slices of any size, braces and quotes inside names included', async () => {
    const page = await openPage();
    const outcome = await page.evaluate(async () => {
      const { readArraySlices } = await import('/api.js');
      const names = ['plain', 'brace } here', 'quote " and }', 'back\\slash }', '{[}]', 'tab\t}', 'emoji 🎵 }'];
      const tracks = names.map((name, i) => ({ id: `${i}/${name}.mp3`, title: name, n: i }));
      const text = `${JSON.stringify(tracks)}\n`;
      const results = [];
      for (const size of [1, 2, 3, 7, 16, 64, text.length]) {
        const pieces = [];
        for (let at = 0; at < text.length; at += size) pieces.push(text.slice(at, at + size));
        const got = [];
        await readArraySlices(pieces, (batch) => got.push(...batch));
        results.push(JSON.stringify(got) === JSON.stringify(tracks));
      }
      const empty = [];
      await readArraySlices(['[', ']\n'], (batch) => empty.push(...batch));
      const cut = await readArraySlices([text.slice(0, text.length - 10)], () => {}).then(() => 'read', (e) => e.message);
      return { results, empty: empty.length, cut };
    });
    assert.deepEqual(outcome, { results: [true, true, true, true, true, true, true], empty: 0, cut: 'The library list arrived incomplete.' });
    await page.close();
  });

  test('refuses a whole-profile library folder in a sentence, with the service\'s own words below it', async () => {
    const page = await openPage();
    await page.fill('#root-input', home);
    await page.click('#root-form button');
    await page.waitForFunction(() => document.querySelector('#root-result').classList.contains('failed'));
    assert.equal(await page.textContent('#root-result .sentence'),
      'Choose a folder that holds just your media, such as Music, not your whole user folder.');
    assert.equal(await page.textContent('#root-result .detail-line'),
      'Details: choose a dedicated media folder inside your profile, not the entire user folder');
    await page.close();
  });

  test('a file copied into the library appears on the open page without a reload, and goes when removed', async () => {
    const page = await openPage();
    await page.evaluate(() => { window.ovennaSamePage = true; });
    await row(page, 'Harbour Walk').click();
    await waitUntilPlayedPast(page, '#video', 0.2);
    await page.fill('#search', 'nina');
    await page.waitForFunction(() => document.querySelectorAll('#list [role=listitem]').length === 1);

    const album = join(home, 'Music', 'Nina Park', 'Quiet Rooms');
    const copy = join(album, '02 - Encore.mp3');
    copyFileSync(join(album, '01 - Opening.mp3'), copy);
    try {
      await row(page, 'Encore').waitFor({ timeout: 20000 });
      await page.waitForFunction(() => /6 tracks/.test(document.getElementById('health').textContent));
      assert.equal(await page.inputValue('#search'), 'nina', 'the search stays');
      assert.equal(await page.evaluate(() => window.ovennaSamePage), true, 'the page was not loaded again');
      assert.equal(await page.evaluate(() => {
        const video = document.getElementById('video');
        return !video.hidden && /Harbour/.test(decodeURIComponent(video.currentSrc)) && video.currentTime > 0.2;
      }), true, 'the video is still the one playing');
    } finally {
      rmSync(copy, { force: true });
    }
    await row(page, 'Encore').waitFor({ state: 'detached', timeout: 20000 });
    await page.waitForFunction(() => /5 tracks/.test(document.getElementById('health').textContent));
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});

describe('playback', () => {
  test('an MP4 plays, and its clock advances after a seek', async () => {
    const page = await openPage();
    assert.equal(await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E, mp4a.40.2"')), 'probably');
    await row(page, 'Harbour Walk').click();
    await waitUntilPlayedPast(page, '#video', 0.3);
    await page.$eval('#video', (video) => { video.currentTime = 5; });
    await waitUntilPlayedPast(page, '#video', 5.3);
    assert.match(await source(page), /^\/library\/file\?id=Clips%2FDemo%2FHarbour\+Walk\.mp4$/);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('an MKV prepares with a rising progress bar, then plays, and steps to the next episode', async (t) => {
    const page = await openPage();
    await row(page, 'Pilot').click();
    await page.waitForSelector('#prepare-button:visible');
    await page.waitForSelector('#episodes:visible');
    assert.match(await page.textContent('#episode-position'), /Episode 1 of 2 in Show/);

    await page.click('#prepare-button');
    const seen = [];
    for (const started = Date.now(); Date.now() - started < 60000;) {
      const state = await page.evaluate(() => ({
        value: document.querySelector('#prepare-progress').value,
        shown: !document.querySelector('#prepare-progress').hidden,
        message: document.querySelector('#prepare-message').textContent,
        src: document.querySelector('#video').getAttribute('src') || '',
      }));
      if (state.src) break;
      if (state.shown) seen.push(state);
      await page.waitForTimeout(100);
    }
    const values = seen.map((s) => s.value);
    t.diagnostic(`progress seen: ${[...new Set(values)].join(' ')}`);
    assert.ok(values.some((v) => v > 0 && v < 100), `progress seen: ${values}`);
    assert.deepEqual(values, [...values].sort((a, b) => a - b), 'progress only rises');
    assert.ok(seen.some((s) => s.message.length > 0), 'the record\'s message shows under the bar');
    assert.match(await source(page), /^\/library\/mkv\/file\?id=TV%2FShow%2FSeason\+1%2F01\+-\+Pilot\.mkv&voiceSyncMs=0$/);
    await waitUntilPlayedPast(page, '#video', 0.5);

    await page.click('#next-track');
    await page.waitForFunction(() => document.querySelector('#now-title').textContent === 'Second');
    // The series is asked for after the title shows; its line follows a moment later.
    await page.waitForFunction(() => /Episode 2 of 2/.test(document.querySelector('#episode-position').textContent),
                               null, { timeout: 10000 }).catch(() => {});
    assert.match(await page.textContent('#episode-position'), /Episode 2 of 2/);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});

describe('voice sync', () => {
  // Moves the slider as a person would with the keyboard: one step is 50 ms.
  async function setOffset(page, ms) {
    const current = Number(await page.inputValue('#offset'));
    await page.focus('#offset');
    const key = ms > current ? 'ArrowRight' : 'ArrowLeft';
    for (let i = 0; i < Math.abs(ms - current) / 50; i++) await page.keyboard.press(key);
  }

  async function previewAndSave(page, title, ms, fileRoute) {
    await row(page, title).click();
    await page.waitForSelector('#voicesync:visible');
    await setOffset(page, ms);
    assert.equal(await page.textContent('#offset-value'), `+${ms} ms`);
    await page.waitForFunction((text) => document.querySelector('#sync-message').textContent === text,
      `Previewing +${ms} ms.`, { timeout: 60000 });
    assert.match(await source(page), new RegExp(`^${fileRoute}\\?id=.*&voiceSyncMs=${ms}$`));
    await waitUntilPlayedPast(page, '#video', 0.2);

    await page.click('#save-timing');
    await page.waitForFunction((text) => document.querySelector('#sync-message').textContent === text,
      `Saved timing: +${ms} ms.`);
    assert.equal(await row(page, title).locator('.timing').textContent(), `Voice Sync +${ms} ms`);
  }

  // After a reload the saved timing is shown and played: the video plays the copy with it.
  async function survivesReload(page, title, ms, fileRoute) {
    await page.reload();
    await page.waitForSelector('body[data-list-shown]');
    assert.equal(await row(page, title).locator('.timing').textContent(), `Voice Sync +${ms} ms`);
    await row(page, title).click();
    assert.equal(await page.inputValue('#offset'), String(ms));
    await page.waitForFunction((pattern) => new RegExp(pattern).test(document.querySelector('#video').getAttribute('src') || ''),
      `^${fileRoute}\\?id=.*&voiceSyncMs=${ms}$`, { timeout: 60000 });
    await waitUntilPlayedPast(page, '#video', 0.2);
  }

  test('an MKV preview plays, and its saved timing survives a reload', async () => {
    const page = await openPage();
    await previewAndSave(page, 'Second', 150, '/library/mkv/file');
    await survivesReload(page, 'Second', 150, '/library/mkv/file');
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('a local video preview plays, its saved timing survives a reload, and a corrected copy is made', async (t) => {
    const probe = await fetch(service.url('/library/video/sync?id=x'), { method: 'OPTIONS' });
    if (probe.status !== 204) {
      t.skip('this build has no local-video Voice Sync endpoints');
      return;
    }
    const page = await openPage();
    await previewAndSave(page, 'Flash Beep', 200, '/library/video/file');
    await survivesReload(page, 'Flash Beep', 200, '/library/video/file');

    await page.click('#make-corrected');
    await page.waitForSelector('#corrected-message a', { timeout: 60000 });
    assert.match(await page.textContent('#corrected-message'), /Copy: Flash Beep\.ovenna-synced\.mp4/);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});

describe('audio languages and subtitles', () => {
  // A library of its own, so the main library's titles and count stay as they are.
  const filmHome = join(folder, 'film-home');
  let films;
  before(async () => {
    mkdirSync(join(filmHome, 'Music', 'Clips'), { recursive: true });
    const accented = join(filmHome, 'Music', 'Zoë Müller', 'Straße nach Köln');
    mkdirSync(accented, { recursive: true });
    await Promise.all([
      makeTwoLanguageFilm(join(filmHome, 'Music', 'Films', 'Two Languages.mkv')),
      // A browser plays this MP4 as it is; its second AAC track needs a copy of its own.
      ffmpeg([
        '-f', 'lavfi', '-i', 'testsrc2=s=160x120:r=25:d=4',
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:d=4',
        '-f', 'lavfi', '-i', 'sine=frequency=880:sample_rate=48000:d=4',
        '-map', '0:v', '-map', '1:a', '-map', '2:a', '-c:v', 'libx264', '-preset', 'ultrafast',
        '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2', '-metadata:s:a:0', 'language=eng',
        '-metadata:s:a:1', 'language=fra', '-movflags', '+faststart',
        join(filmHome, 'Music', 'Clips', 'Two Tracks.mp4'),
      ]),
      // Sound a browser cannot decode, in a file it would otherwise play.
      ffmpeg([
        '-f', 'lavfi', '-i', 'testsrc2=s=160x120:r=25:d=3', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:d=3',
        '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'ac3', '-movflags', '+faststart',
        join(filmHome, 'Music', 'Clips', 'Surround Sound.mp4'),
      ]),
      ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '1', '-c:a', 'libmp3lame',
              join(accented, '01 - Café Crème.mp3')]),
    ]);
    films = await startService({ home: filmHome, address: `127.0.0.1:${await freePort()}` });
  });
  after(async () => {
    await films?.stop();
  });

  async function openFilms() {
    const page = await browser.context.newPage();
    page.problems = [];
    page.on('pageerror', (error) => page.problems.push(error.message));
    await page.goto(films.url('/'));
    await page.waitForSelector('body[data-list-shown]');
    return page;
  }

  // Waits until the playing video decodes more sound than it had so far: a silent copy, or one
  // whose sound Chromium cannot decode, never gets there.
  async function waitForSound(page) {
    // A short clip may be at (or near) its end by now: it plays again from the start.
    const before = await page.$eval('#video', (video) => {
      if (video.ended || video.duration - video.currentTime < 1) {
        video.currentTime = 0;
        video.play().catch(() => {});
      }
      return video.webkitAudioDecodedByteCount;
    });
    await page.waitForFunction((b) => document.querySelector('#video').webkitAudioDecodedByteCount > b,
      before, { timeout: 30000 });
  }

  test('a two-language MKV plays with sound in either language, and a subtitle cue shows at its time', async () => {
    {
      const page = await openFilms();
      await row(page, 'Two Languages').click();
      await page.waitForSelector('#audio-choice:visible');
      const languages = await page.$$eval('#audio-track option', (options) => options.map((o) => o.textContent));
      assert.equal(languages.length, 2);
      assert.match(languages[0], /English.*AC3/);
      assert.match(languages[1], /Japanese.*AAC/);

      // The AC3 track is converted, so the prepared copy plays with sound.
      await page.click('#prepare-button');
      await waitUntilPlayedPast(page, '#video', 0.5);
      assert.match(await source(page), /^\/library\/mkv\/file\?id=Films%2FTwo\+Languages\.mkv&voiceSyncMs=0$/);
      await waitForSound(page);

      // The second language plays from its own copy, with its own sound.
      await page.selectOption('#audio-track', '1');
      await page.waitForFunction(() => /&audio=1$/.test(document.querySelector('#video').getAttribute('src') || ''),
        null, { timeout: 60000 });
      await waitUntilPlayedPast(page, '#video', 0.2);
      await waitForSound(page);

      // English subtitles: the cue is active at 1 s.
      await page.selectOption('#subtitle-track', '0');
      await page.$eval('#video', (video) => { video.currentTime = 1; });
      await page.waitForFunction((text) => {
        const track = document.querySelector('#video').textTracks[0];
        return track && track.mode === 'showing' && [...(track.activeCues || [])].some((cue) => cue.text === text);
      }, filmCues.english, { timeout: 30000 });

      // Both choices are remembered for this video.
      await page.reload();
      await page.waitForSelector('body[data-list-shown]');
      await row(page, 'Two Languages').click();
      await page.waitForSelector('#audio-choice:visible');
      assert.equal(await page.inputValue('#audio-track'), '1');
      assert.equal(await page.inputValue('#subtitle-track'), '0');
      await page.waitForFunction(() => /&audio=1$/.test(document.querySelector('#video').getAttribute('src') || ''),
        null, { timeout: 60000 });
      assert.deepEqual(page.problems, []);
      await page.close();
    }
  });

  test('an MP4 plays its first track from the library file and its second through a copy', async () => {
    const page = await openFilms();
    await row(page, 'Two Tracks').click();
    await page.waitForSelector('#audio-choice:visible');
    assert.match(await source(page), /^\/library\/file\?id=Clips%2FTwo\+Tracks\.mp4$/);
    await waitUntilPlayedPast(page, '#video', 0.3);
    await page.selectOption('#audio-track', '1');
    await page.waitForFunction(() => /^\/library\/video\/file\?.*&voiceSyncMs=0&audio=1$/.test(
      document.querySelector('#video').getAttribute('src') || ''), null, { timeout: 60000 });
    await waitUntilPlayedPast(page, '#video', 0.2);
    await waitForSound(page);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
  test('an MP4 whose sound a browser cannot decode is prepared first, then plays with sound', async () => {
    const page = await openFilms();
    await row(page, 'Surround Sound').click();
    await page.waitForSelector('#prepare-button:visible');
    assert.match(await page.textContent('#prepare-message'), /needs a browser-compatible copy/);
    assert.equal(await source(page), '', 'nothing silent plays meanwhile');
    await page.click('#prepare-button');
    await page.waitForFunction(() => /^\/library\/video\/file\?id=Clips%2FSurround\+Sound\.mp4&voiceSyncMs=0$/.test(
      document.querySelector('#video').getAttribute('src') || ''), null, { timeout: 60000 });
    await waitUntilPlayedPast(page, '#video', 0.2);
    await waitForSound(page);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('search ignores letter case and accents, in the page and letter by letter', async () => {
    const page = await openFilms();
    const folds = await page.evaluate(async () => {
      const { foldForSearch } = await import('/library.js');
      return ['Café Crème', 'Zoë Müller', 'Straße nach Köln', 'ΆΝΟΙΞΗ', 'Łódź', 'Ærøskøbing', 'ｆｕｌｌ　ｗｉｄｔｈ', 'Tiếng Việt', 'İzmir', 'plain ASCII']
        .map(foldForSearch);
    });
    assert.deepEqual(folds, ['cafe creme', 'zoe muller', 'strasse nach koln', 'ανοιξη', 'lodz', 'aeroskobing', 'full width',
      'tieng viet', 'izmir', 'plain ascii']);
    for (const query of ['cafe', 'ZOE', 'strasse', 'koln creme', 'Straße']) {
      await page.fill('#search', query);
      await page.waitForFunction((q) => document.querySelector('#count').textContent.includes(`“${q}”`), query);
      assert.deepEqual(await page.$$eval('#list .main', (rows) => rows.map((r) => r.textContent)), ['Café Crème'], query);
    }
    await page.close();
  });
});

describe('the play queue', () => {
  test('the list plays on: next, previous, repeat one, a video that stays at its end, and the next song when one ends', async () => {
    const page = await openPage();
    const title = () => page.textContent('#now-title');
    const waitForTitle = (text) => page.waitForFunction((t) => document.querySelector('#now-title').textContent === t,
      text, { timeout: 30000 });
    await row(page, 'Harbour Walk').click();
    await waitUntilPlayedPast(page, '#video', 0.2);
    // The whole list is the queue (earlier tests may have added a corrected copy to it).
    const count = Number((await page.textContent('#count')).match(/^(\d+) tracks/)[1]);
    assert.equal(await page.textContent('#queue-position'), `1 of ${count}`);
    assert.equal(await page.isDisabled('#previous-track'), true);

    await page.click('#next-track');
    await waitForTitle('Opening');
    assert.equal(await page.textContent('#queue-position'), `2 of ${count}`);
    await page.click('#previous-track');
    await waitForTitle('Harbour Walk');
    await waitUntilPlayedPast(page, '#video', 0.2);

    // Repeat one: the end starts the same video again.
    await page.click('#repeat');
    await page.click('#repeat');
    assert.equal(await page.textContent('#repeat'), 'Repeat one');
    await page.$eval('#video', (video) => {
      window.ovennaEnded = 0;
      video.addEventListener('ended', () => { window.ovennaEnded++; });
      video.currentTime = video.duration - 0.3;
    });
    await page.waitForFunction(() => window.ovennaEnded > 0, null, { timeout: 30000 });
    await waitUntilPlayedPast(page, '#video', 0.1);
    assert.equal(await title(), 'Harbour Walk');

    // Repeat off again: a video stays at its end; a song moves on to the next track.
    await page.click('#repeat');
    assert.equal(await page.textContent('#repeat'), 'Repeat off');
    const ends = await page.evaluate(() => window.ovennaEnded);
    await page.$eval('#video', (video) => { video.currentTime = video.duration - 0.3; });
    await page.waitForFunction((n) => window.ovennaEnded > n, ends, { timeout: 30000 });
    assert.equal(await title(), 'Harbour Walk');
    await page.click('#next-track');
    await waitForTitle('Opening');
    await waitUntilPlayedPast(page, '#audio', 0.1);
    assert.equal(await page.evaluate(() => navigator.mediaSession.metadata?.title), 'Opening');
    await page.$eval('#audio', (audio) => { audio.currentTime = audio.duration - 0.3; });
    await waitForTitle('Flash Beep');
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});

describe('failures', () => {
  test('a song whose file was removed says so and offers a rescan, which takes it off the list', async () => {
    const page = await openPage();
    const album = join(home, 'Music', 'Nina Park', 'Quiet Rooms');
    const copy = join(album, '03 - Vanishing.mp3');
    copyFileSync(join(album, '01 - Opening.mp3'), copy);
    try {
      await row(page, 'Vanishing').waitFor({ timeout: 20000 });
      // The page stops hearing of changes, so the row stays while the file goes.
      await page.route('**/library/list', (route) => route.fulfill({ status: 304 }));
    } finally {
      rmSync(copy, { force: true });
    }
    await row(page, 'Vanishing').click();
    await page.waitForSelector('#play-error:visible', { timeout: 20000 });
    assert.match(await page.textContent('#play-error .sentence'), /^This file is no longer in the library folder/);
    assert.match(await page.textContent('#play-error .detail-line'), /^Details: .*not found/);
    await page.unroute('**/library/list');
    await page.click('#play-error button');
    await row(page, 'Vanishing').waitFor({ state: 'detached', timeout: 20000 });
    await page.waitForSelector('#play-error', { state: 'hidden', timeout: 20000 });
    await page.close();
  });

  test('a service that stopped is told as such, with what to do', async () => {
    const stoppingHome = join(folder, 'stopping-home');
    await makeLibrary(join(stoppingHome, 'Music'));
    const stopping = await startService({ home: stoppingHome, address: `127.0.0.1:${await freePort()}` });
    const page = await browser.context.newPage();
    try {
      await page.goto(stopping.url('/'));
      await page.waitForSelector('body[data-list-shown]');
    } finally {
      await stopping.stop();
    }
    await row(page, 'Opening').click();
    await page.waitForSelector('#play-error:visible', { timeout: 20000 });
    assert.match(await page.textContent('#play-error'), /^The Ovenna service is not answering\. Start Ovenna again/);
    await page.waitForSelector('#offline:visible', { timeout: 10000 });
    await page.close();
  });
});

describe('phones and desktops', () => {
  // Opens the page at `device`'s size, plays a video with the Voice Sync panel open, and looks
  // for overlapping or sideways-sticking blocks at several scroll positions.
  async function checkLayout(device) {
    const sized = await launchBrowser({ device });
    try {
      const page = await sized.context.newPage();
      await page.goto(service.url('/'));
      await page.waitForSelector('body[data-list-shown]');
      const faults = [];
      const scrollThrough = async (what) => {
        await page.evaluate(() => window.scrollTo(0, 0));
        const height = await page.evaluate(() => document.scrollingElement.scrollHeight - window.innerHeight);
        for (const share of [0, 0.25, 0.5, 0.75, 1]) {
          await page.evaluate((y) => window.scrollTo(0, y), Math.round(height * share));
          await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
          for (const fault of await layoutFaults(page)) faults.push(`${what}, at ${share * 100}%: ${fault}`);
        }
        // The list scrolls inside itself too.
        await page.$eval('#list', (list) => { list.scrollTop = list.scrollHeight; });
        for (const fault of await layoutFaults(page)) faults.push(`${what}, list scrolled: ${fault}`);
        await page.$eval('#list', (list) => { list.scrollTop = 0; });
      };
      await row(page, 'Harbour Walk').click();
      await page.waitForSelector('#voicesync:visible');
      await waitUntilPlayedPast(page, '#video', 0.2);
      await scrollThrough('a video');
      // An episode of a series: the preparation panel and the episode list too.
      await row(page, 'Second').click();
      await page.waitForSelector('#episodes:visible');
      await page.waitForSelector('#prepare:visible, #video[src]');
      await scrollThrough('an episode');
      return faults;
    } finally {
      await sized.close();
    }
  }

  for (const [name, device] of [
    ['a phone (390 x 844, touch)', phone],
    ['the narrowest phone (320 x 568, touch)', { ...phone, viewport: { width: 320, height: 568 } }],
    ['a tablet (768 x 1024, touch)', { ...phone, viewport: { width: 768, height: 1024 }, deviceScaleFactor: 2 }],
    ['a desktop (1280 x 800)', { viewport: { width: 1280, height: 800 } }],
  ]) {
    test(`on ${name} nothing overlaps while the page scrolls with a video open`, async () => {
      assert.deepEqual(await checkLayout(device), []);
    });
  }

  test('the main view has no accessibility violation, and the icons and the app manifest are there', async () => {
    const page = await openPage();
    await row(page, 'Harbour Walk').click();
    await page.waitForSelector('#voicesync:visible');
    assert.deepEqual(await accessibilityViolations(page), []);
    for (const [path, type] of [['/favicon.ico', 'image/vnd.microsoft.icon'], ['/icon-192.png', 'image/png'],
      ['/icon-512.png', 'image/png'], ['/icon.svg', 'image/svg+xml'], ['/manifest.webmanifest', 'application/manifest+json']]) {
      const reply = await fetch(service.url(path));
      assert.equal(reply.status, 200, path);
      assert.equal(reply.headers.get('content-type'), type, path);
    }
    const manifest = await (await fetch(service.url('/manifest.webmanifest'))).json();
    assert.equal(manifest.display, 'standalone');
    assert.deepEqual(manifest.icons.map((icon) => icon.sizes), ['192x192', '512x512', 'any']);
    await page.close();
  });
});

describe('playing while preparing', () => {
  // The real FFmpeg behind a wrapper that, for a run with two outputs, reads the source at its
  // own speed (a conversion at about real time, as on a real film, whatever the machine's speed)
  // and holds back the end until the test writes `release`: the job stays "preparing" for as
  // long as the test needs.
  test('a converting MKV plays while it is prepared, then plays on from its copy', async () => {
    const liveHome = join(folder, 'live-home');
    const tools = join(folder, 'live-tools');
    const release = join(tools, 'release');
    mkdirSync(tools, { recursive: true });
    writeFileSync(join(tools, 'ffmpeg'), [
      '#!/bin/sh',
      `case " $* " in *' -f tee '*) PATH='${process.env.PATH}' ffmpeg -re "$@"; status=$?`,
      `  while [ ! -e '${release}' ]; do sleep 0.05; done;;`,
      `*) PATH='${process.env.PATH}' ffmpeg "$@"; status=$?;; esac`,
      'exit $status', '',
    ].join('\n'));
    chmodSync(join(tools, 'ffmpeg'), 0o755);
    mkdirSync(join(liveHome, 'Music', 'Films'), { recursive: true });
    await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=320x240:r=25:d=12', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:d=12',
                  '-c:v', 'libx265', '-x265-params', 'log-level=error', '-pix_fmt', 'yuv420p', '-c:a', 'ac3',
                  join(liveHome, 'Music', 'Films', 'Long Take.mkv')]);
    const live = await startService({ home: liveHome, address: `127.0.0.1:${await freePort()}`,
                                      extraEnv: { PATH: `${tools}:${process.env.PATH}` } });
    try {
      const page = await browser.context.newPage();
      const problems = [];
      page.on('pageerror', (error) => problems.push(error.message));
      await page.goto(live.url('/'));
      await page.waitForSelector('body[data-list-shown]');
      await row(page, 'Long Take').click();
      await page.waitForSelector('#prepare-button:visible');
      await page.click('#prepare-button');

      // The part converted so far plays, its seek bar no longer than what is converted, while
      // the job is still preparing.
      await waitUntilPlayedPast(page, '#live-video', 1.5);
      const during = await page.evaluate(async () => {
        const video = document.querySelector('#live-video');
        const reply = await fetch('/library/mkv/prepare?id=Films%2FLong+Take.mkv&voiceSyncMs=0').then((r) => r.json());
        return { status: reply.preparation.status, duration: video.duration, src: document.querySelector('#video').getAttribute('src'),
                 voiceSyncOff: document.querySelector('#offset').disabled, note: document.querySelector('#live-note').textContent };
      });
      assert.equal(during.status, 'preparing');
      assert.ok(during.duration > 1.5 && during.duration <= 12.1, `live duration ${during.duration}`);
      assert.equal(during.src, null, 'the copy is not playing yet');
      assert.equal(during.voiceSyncOff, true, 'Voice Sync waits for the copy');
      assert.match(during.note, /^Playing while it converts|^Playing the converted video/);

      // The copy is ready: playback goes on from it, from about where the live form was.
      const before = await page.$eval('#live-video', (video) => video.currentTime);
      writeFileSync(release, '');
      await page.waitForFunction(() => !document.querySelector('#live-video') &&
        /^\/library\/mkv\/file\?/.test(document.querySelector('#video').getAttribute('src') || ''), null, { timeout: 60000 });
      await waitUntilPlayedPast(page, '#video', before);
      assert.equal(await page.isVisible('#video'), true);
      assert.equal(await page.isDisabled('#offset'), false, 'Voice Sync is available with the copy');
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      writeFileSync(release, '');
      await live.stop();
    }
  });
});

describe('without FFmpeg', () => {
  test('says what is missing and how to install it, and keeps the MKV and Voice Sync buttons off', async () => {
    const bareHome = join(folder, 'bare-home');
    await makeLibrary(join(bareHome, 'Music'));
    const emptyPath = join(folder, 'empty-path');
    mkdirSync(emptyPath);
    const bare = await startService({ home: bareHome, address: `127.0.0.1:${await freePort()}`, extraEnv: { PATH: emptyPath } });
    try {
      const page = await browser.context.newPage();
      await page.goto(bare.url('/'));
      await page.waitForSelector('body[data-list-shown]');
      const note = await page.textContent('#tools');
      assert.match(note, /^FFmpeg and FFprobe were not found\./);
      assert.match(note, /sudo apt install ffmpeg/);
      await row(page, 'Pilot').click();
      await page.waitForSelector('#prepare-button:visible');
      assert.equal(await page.isDisabled('#prepare-button'), true);
      for (const control of ['#offset', '#save-timing', '#make-corrected']) {
        assert.equal(await page.isDisabled(control), true, control);
      }
      await page.close();
    } finally {
      await bare.stop();
    }
  });
});

describe('this computer', () => {
  test('shows the pairing code, and QR codes that decode to the text they were made from', async () => {
    const page = await openPage();
    await page.waitForSelector('#devices:visible');
    const [, code] = await service.waitForOutput(/LAN pairing code: (\d{6})/);
    assert.equal(await page.textContent('#pair-code-shown'), code);
    // Lengths that need each of the ten versions the encoder knows.
    const texts = [7, 20, 40, 60, 90, 120, 150, 180, 200, 213].map((n, i) =>
      `http://10.0.0.${i}:8089/`.padEnd(n, 'abcdefghij'.slice(i)));
    for (const text of texts) {
      const modules = await page.evaluate((t) => import('/qr.js').then((qr) => qr.encodeQr(t)), text);
      assert.equal(decodeQr(modules), text);
    }
    await page.close();
  });
});

describe('another device', () => {
  test('sees the pairing form; a wrong code is refused, the right one opens the library', async (t) => {
    let pair;
    try {
      pair = makeNamespacePair();
    } catch (error) {
      t.skip(`no network namespaces here (needs root and iproute2): ${error.message}`);
      return;
    }
    const lanHome = join(folder, 'lan-home');
    let lanService;
    let lanBrowser;
    let ownBrowser;
    try {
      await makeLibrary(join(lanHome, 'Music'));
      lanService = await startService({
        home: lanHome,
        address: '0.0.0.0:8089',  // inside the namespace: its loopback and its LAN address
        wrap: ['ip', 'netns', 'exec', pair.server],
      });
      const [, code] = await lanService.waitForOutput(/LAN pairing code: (\d{6})/);
      const wrong = code === '000000' ? '111111' : '000000';
      const lanUrl = `http://${pair.serverAddress}:8089`;

      // On the computer itself: the code, and the address with a QR code a camera can read.
      ownBrowser = await launchBrowser({ executablePath: chromiumInNamespace(folder, pair.server) });
      const own = await ownBrowser.context.newPage();
      await own.goto(`http://127.0.0.1:8089/`);
      await own.waitForSelector('#devices:visible');
      assert.equal(await own.textContent('#pair-code-shown'), code);
      assert.equal(await own.textContent('#lan-urls a'), lanUrl);
      const picture = join(folder, 'lan-qr.png');
      await own.locator('#lan-urls svg').screenshot({ path: picture });
      assert.equal(execFileSync('zbarimg', ['--quiet', '--raw', picture], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trimEnd(), lanUrl);

      // On the phone: the pairing form.
      lanBrowser = await launchBrowser({ executablePath: chromiumInNamespace(folder, pair.client) });
      const page = await lanBrowser.context.newPage();
      await page.goto(`${lanUrl}/`);
      await page.waitForSelector('#pair-code:visible');
      assert.equal(await page.isHidden('#main'), true);
      assert.deepEqual(await accessibilityViolations(page), [], 'the pairing view');

      await page.fill('#pair-code', wrong);
      await page.click('#pair-form button');
      await page.waitForFunction(() => /Details: pairing code is incorrect$/.test(document.querySelector('#pair-result').textContent));
      assert.match(await page.textContent('#pair-result .sentence'), /^That is not the code shown on the computer\./);

      await page.fill('#pair-code', code);
      await page.click('#pair-form button');
      await page.waitForSelector('body[data-list-shown]');
      assert.equal(await page.locator('#list [role=listitem]').count(), 5);
      assert.equal(await page.isHidden('#devices'), true, 'the pairing code is shown on the computer only');
    } finally {
      await lanBrowser?.close();
      await ownBrowser?.close();
      await lanService?.stop();
      pair.remove();
    }
  });
});

describe('pages of other origins on this computer', () => {
  // A page of an allowed origin (http://localhost:*), served by a server of its own, that plays
  // and reads the library of a service at 127.0.0.1: the hosted web application's way in.
  const originHome = join(folder, 'origin-home');
  const cue = 'A cue from across origins';
  let library;
  let pages;
  let pageOrigin;
  before(async () => {
    const [{ createServer }, { utimesSync }] = await Promise.all([import('node:http'), import('node:fs')]);
    const clips = join(originHome, 'Music', 'Clips');
    mkdirSync(clips, { recursive: true });
    writeFileSync(join(clips, 'Walk.en.srt'), `1\n00:00:00,200 --> 00:00:03,800\n${cue}\n\n`);
    await Promise.all([
      ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '2', '-c:a', 'libmp3lame',
              join(clips, 'Tone.mp3')]),
      ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=160x120:r=25:d=4', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:d=4',
              '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart',
              join(clips, 'Walk.mp4')]),
    ]);
    // Files as old as a library's usually are: a reply without Cache-Control is then fresh for a
    // long while by the browser's rule of thumb (a tenth of its age), and it keeps it.
    const longAgo = new Date('2024-01-01T00:00:00Z');
    for (const name of ['Tone.mp3', 'Walk.mp4', 'Walk.en.srt']) utimesSync(join(clips, name), longAgo, longAgo);
    library = await startService({ home: originHome, address: `127.0.0.1:${await freePort()}` });
    pages = createServer((request, reply) => {
      reply.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      reply.end('<!doctype html><title>another origin</title><body></body>');
    });
    const port = await freePort();
    await new Promise((resolveListen) => pages.listen(port, '127.0.0.1', resolveListen));
    pageOrigin = `http://localhost:${port}`;
  });
  after(async () => {
    // Chromium keeps connections open, some of them opened ahead of any request.
    pages?.closeAllConnections();
    await new Promise((resolveClose) => (pages ? pages.close(resolveClose) : resolveClose()));
    await library?.stop();
  });

  async function openOtherOrigin() {
    const page = await browser.context.newPage();
    await page.goto(`${pageOrigin}/`);
    return page;
  }

  test('an <audio> plays a library file, then a cross-origin fetch of the same address reads it', async () => {
    const page = await openOtherOrigin();
    const url = library.url(`/library/file?${new URLSearchParams({ id: 'Clips/Tone.mp3' })}`);
    // Without crossorigin the element's requests carry no Origin; so does a request of the page
    // that needs no reading (a download, a preload), whose whole reply Chromium keeps: a fetch
    // of the same address may be answered from it only if the reply said it varies on Origin.
    await page.evaluate((src) => {
      const audio = document.createElement('audio');
      audio.id = 'player';
      audio.src = src;
      document.body.append(audio);
      return audio.play();
    }, url);
    await waitUntilPlayedPast(page, '#player', 0.3);
    assert.equal(await page.evaluate(async (src) => (await fetch(src, { mode: 'no-cors' })).type, url), 'opaque');
    const size = Number((await fetch(url)).headers.get('Content-Length'));
    const reads = await page.evaluate(async (src) => {
      const results = [];
      for (const headers of [{}, { Range: 'bytes=0-99' }]) {
        try {
          const reply = await fetch(src, { headers });
          results.push({ status: reply.status, bytes: (await reply.arrayBuffer()).byteLength });
        } catch (error) {
          results.push({ error: String(error) });
        }
      }
      return results;
    }, url);
    assert.deepEqual(reads, [{ status: 200, bytes: size }, { status: 206, bytes: 100 }]);
    await page.close();
  });

  test('a <video crossorigin="anonymous"> plays with its <track> of subtitles, and the cue loads', async () => {
    const sync = await (await fetch(library.url(
      `/library/video/sync?${new URLSearchParams({ id: 'Clips/Walk.mp4', voiceSyncMs: '0' })}`))).json();
    const subtitles = sync.subtitles.find((entry) => entry.external);
    assert.ok(subtitles?.url, JSON.stringify(sync));
    const page = await openOtherOrigin();
    await page.evaluate(([src, track]) => {
      const video = document.createElement('video');
      video.id = 'player';
      video.crossOrigin = 'anonymous';
      video.muted = true;
      video.src = src;
      const element = document.createElement('track');
      element.kind = 'subtitles';
      element.srclang = 'en';
      element.default = true;
      element.src = track;
      video.append(element);
      document.body.append(video);
      return video.play();
    }, [library.url(`/library/file?${new URLSearchParams({ id: 'Clips/Walk.mp4' })}`), library.url(subtitles.url)]);
    await waitUntilPlayedPast(page, '#player', 0.5);
    const loaded = await page.waitForFunction(() => {
      const track = document.querySelector('#player track');
      if (track.readyState === 3) return 'error';
      return track.readyState === 2 && [...track.track.cues].map((c) => c.text).join('\n');
    }, null, { timeout: 30000 });
    assert.equal(await loaded.jsonValue(), cue);
    await page.close();
  });
});
