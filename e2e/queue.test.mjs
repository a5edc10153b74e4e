// The queue a person sees and changes, the player docked on a phone, and a series that plays on
// by itself. Headless Chromium against the real service, with an album of songs, a long list of
// short songs and a two-episode series made with FFmpeg.

import assert from 'node:assert/strict';
import { copyFileSync, cpSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  accessibilityViolations, endRun, ffmpeg, freePort, launchBrowser, openServicePage, phone, startRun, startService, tempFolder,
  waitUntilPlayedPast,
} from './harness.mjs';

const folder = tempFolder('ovenna-e2e-queue-');
const home = join(folder, 'home');
const music = join(home, 'Music');
const album = ['Ash', 'Birch', 'Cedar', 'Dogwood'];
const series = ['Coast S01E01', 'Coast S01E02'];
const fillers = 40;
let run;
let service;
let browser;

before(async () => {
  const songs = join(music, 'Grove', 'Trees');
  const shows = join(music, 'TV', 'Coast');
  const many = join(music, 'Zed', 'Many Small Songs');
  for (const path of [songs, shows, many]) mkdirSync(path, { recursive: true });
  await Promise.all([
    ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '3', '-c:a', 'libmp3lame', join(songs, '01 - Ash.mp3')]),
    ...series.map((name) => ffmpeg([
      '-f', 'lavfi', '-i', 'testsrc2=s=160x120:r=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
      '-t', '5', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'ac3', join(shows, `${name}.mkv`)])),
  ]);
  album.slice(1).forEach((name, i) => copyFileSync(join(songs, '01 - Ash.mp3'), join(songs, `0${i + 2} - ${name}.mp3`)));
  // Songs long enough to pause one before it ends.
  const long = join(folder, 'long.mp3');
  await ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=330:sample_rate=48000', '-t', '30', '-c:a', 'libmp3lame', long]);
  for (let i = 1; i <= fillers; i++) copyFileSync(long, join(many, `${String(i).padStart(2, '0')} - Filler ${i}.mp3`));
  run = await startRun(home);
  ({ service, browser } = run);
});

after(() => endRun(run, folder));

const row = (page, title) => page.locator('#list [role=listitem]', { has: page.locator('.main', { hasText: new RegExp(`^(\\d+\\. )?${title}$`) }) });
const upNext = (page) => page.$$eval('#up-next-list li', (items) => items.map((item) => (item.getAttribute('aria-current') ? '*' : '') + item.querySelector('.main').textContent));
const waitForTitle = (page, title) => page.waitForFunction((t) => document.querySelector('#now-title').textContent === t, title, { timeout: 30000 });

// Opens the album "Trees" and starts its first song.
async function playAlbum(page) {
  await page.click('#tab-albums');
  await page.locator('#list .main', { hasText: 'Trees' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#list [role=listitem]').length === 4);
  assert.equal(await page.textContent('#play-all'), 'Play album');
  await page.click('#play-all');
  await waitForTitle(page, 'Ash');
}

async function queueVia(page, title, choice) {
  await row(page, title).locator('.more').click();
  await page.getByRole('menuitem', { name: choice }).click();
}

describe('the queue', () => {
  test('"Up next" shows the queue; Play next, Add to queue, moving and removing change it; a reload keeps it; a removed file leaves it with a note', async () => {
    const page = await openServicePage(run);
    await playAlbum(page);
    assert.deepEqual(await upNext(page), ['*Ash', 'Birch', 'Cedar', 'Dogwood']);
    assert.equal(await row(page, 'Ash').locator('button').first().getAttribute('aria-current'), 'true', 'the playing row is marked');
    assert.equal(await row(page, 'Birch').locator('button').first().getAttribute('aria-current'), null);
    assert.equal(await page.locator('#previous-episode, #next-episode').count(), 0, 'one set of Previous and Next');

    await page.click('#clear-filter');
    await page.fill('#search', 'filler 7');
    await row(page, 'Filler 7').waitFor();
    await queueVia(page, 'Filler 7', 'Play next');
    await page.fill('#search', 'filler 9');
    await row(page, 'Filler 9').waitFor();
    await row(page, 'Filler 9').locator('.more').click();
    assert.deepEqual(await accessibilityViolations(page), [], 'the open menu of a row');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Play next', 'the menu has the keyboard');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.deepEqual(await upNext(page), ['*Ash', 'Filler 7', 'Birch', 'Cedar', 'Dogwood', 'Filler 9']);
    assert.match(await page.textContent('#queue-note'), /“Filler 9” was added to the queue/);
    assert.deepEqual(await accessibilityViolations(page), [], 'the queue and the search with Play all');

    // The keyboard moves a track down and takes one out; the focus stays on the same track.
    await page.locator('#up-next-list li', { hasText: 'Birch' }).locator('.up-title').focus();
    await page.keyboard.press('Alt+ArrowDown');
    assert.deepEqual(await upNext(page), ['*Ash', 'Filler 7', 'Cedar', 'Birch', 'Dogwood', 'Filler 9']);
    assert.equal(await page.evaluate(() => document.activeElement.closest('li').querySelector('.main').textContent), 'Birch');
    await page.locator('#up-next-list li', { hasText: 'Dogwood' }).getByRole('button', { name: /Remove/ }).click();
    // Dragging Filler 9 onto Cedar puts it there.
    await page.locator('#up-next-list li', { hasText: 'Filler 9' }).dragTo(page.locator('#up-next-list li', { hasText: 'Cedar' }));
    const edited = ['*Ash', 'Filler 7', 'Filler 9', 'Cedar', 'Birch'];
    assert.deepEqual(await upNext(page), edited);

    // Next means the queue: Filler 7 plays right after the current song.
    await page.click('#next-track');
    await waitForTitle(page, 'Filler 7');
    assert.deepEqual(await upNext(page), ['*Filler 7', 'Filler 9', 'Cedar', 'Birch']);

    await page.reload();
    await page.waitForSelector('body[data-list-shown]');
    await page.waitForFunction(() => document.querySelectorAll('#up-next-list li').length > 0);
    assert.deepEqual(await upNext(page), ['*Filler 7', 'Filler 9', 'Cedar', 'Birch'], 'the queue came back after the reload');
    assert.equal(await page.textContent('#queue-position'), '2 of 5');

    // A file of the queue leaves the library: it leaves the queue with a short note.
    rmSync(join(music, 'Grove', 'Trees', '03 - Cedar.mp3'));
    await page.waitForFunction(() => /“Cedar” is no longer in the library, so it left the queue\./.test(document.querySelector('#queue-note').textContent),
      null, { timeout: 20000 });
    assert.deepEqual(await upNext(page), ['*Filler 7', 'Filler 9', 'Birch']);
    assert.equal(await page.isHidden('#play-error'), true, 'no rescan offered for what the list already dropped');
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});

describe('a phone', () => {
  test('the docked bar stays on screen at every scroll position, every visible control is at least 44 px, and the page is the one scrolling surface', async () => {
    const sized = await launchBrowser({ device: phone });
    try {
      const page = await sized.context.newPage();
      const problems = [];
      page.on('pageerror', (error) => problems.push(error.message));
      await page.goto(service.url('/'));
      await page.waitForSelector('body[data-list-shown]');
      const top = await page.evaluate(() => ({
        header: document.querySelector('header.top').getBoundingClientRect().bottom,
        library: document.querySelector('#library').getBoundingClientRect().top,
      }));
      assert.ok(top.library - top.header < 40, `the library starts right under the header: ${JSON.stringify(top)}`);

      await row(page, 'Filler 1').locator('button').first().tap();
      await page.waitForSelector('#dock:visible');
      await waitUntilPlayedPast(page, '#audio', 0.2);
      assert.match(await page.textContent('#dock-title'), /^Filler 1/);

      const smallControls = () => page.evaluate(() => [...document.querySelectorAll('button, select, input, a[href], [role=tab], summary')]
        .filter((element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden')
        .map((element) => [element, element.getBoundingClientRect()])
        .filter(([, box]) => box.right > 0 && box.left < window.innerWidth && (box.width < 43.5 || box.height < 43.5))
        .map(([element, box]) => `${element.id || element.className || element.textContent.trim().slice(0, 20)}: ${Math.round(box.width)}x${Math.round(box.height)}`));
      const list = await page.$eval('#list', (element) => ({ inner: element.scrollHeight - element.clientHeight, overflow: getComputedStyle(element).overflowY }));
      assert.ok(list.inner <= 1 && list.overflow === 'visible', `the list does not scroll inside the page: ${JSON.stringify(list)}`);

      const faults = [];
      const height = await page.evaluate(() => document.scrollingElement.scrollHeight - window.innerHeight);
      assert.ok(height > 1500, `a long page: ${height}`);
      for (const share of [0, 0.2, 0.4, 0.6, 0.8, 1]) {
        await page.evaluate((y) => window.scrollTo(0, y), Math.round(height * share));
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const dock = await page.$eval('#dock', (element) => {
          const box = element.getBoundingClientRect();
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          return { top: box.top, bottom: box.bottom, height: box.height, hit: element.contains(hit) };
        });
        if (!(dock.height >= 44 && dock.top >= 0 && dock.bottom <= 844 + 0.5 && dock.hit)) faults.push(`at ${share * 100}%: ${JSON.stringify(dock)}`);
        for (const small of await smallControls()) faults.push(`at ${share * 100}%: ${small}`);
        // The rows in view are drawn (the list follows the page's scroll).
        const drawn = await page.evaluate(() => [...document.querySelectorAll('#list [role=listitem]')]
          .some((item) => { const box = item.getBoundingClientRect(); return box.bottom > 0 && box.top < window.innerHeight; }));
        if (share < 0.8 && !drawn) faults.push(`at ${share * 100}%: no row in view`);
      }
      assert.deepEqual(faults, []);

      // The bar opens the full player, whose controls are as large, and it goes back again.
      await page.tap('#dock-open');
      await page.waitForSelector('#player:visible');
      await page.waitForSelector('#up-next:visible');
      assert.deepEqual(await smallControls(), []);
      assert.deepEqual(await accessibilityViolations(page), [], 'the full player on a phone');
      await page.tap('#dock-play');
      await page.waitForFunction(() => document.querySelector('#audio').paused &&
        document.querySelector('#dock-play').getAttribute('aria-label') === 'Play');
      await page.tap('#player-close');
      await page.waitForSelector('#player', { state: 'hidden' });
      assert.deepEqual(problems, []);
    } finally {
      await sized.close();
    }
  });

  test('a service that stops is told in the player and its docked bar, and the banner stays in view at the end of the page', async () => {
    const stoppingHome = join(folder, 'stopping-home');
    cpSync(join(music, 'Zed'), join(stoppingHome, 'Music', 'Zed'), { recursive: true });
    const stopping = await startService({ home: stoppingHome, address: `127.0.0.1:${await freePort()}` });
    const sized = await launchBrowser({ device: phone });
    try {
      const page = await sized.context.newPage();
      await page.goto(stopping.url('/'));
      await page.waitForSelector('body[data-list-shown]');
      await row(page, 'Filler 2').locator('button').first().tap();
      await waitUntilPlayedPast(page, '#audio', 0.2);
      await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
      await stopping.stop();
      await page.waitForSelector('#dock-note:visible', { timeout: 10000 });
      assert.match(await page.textContent('#dock-note'), /^The Ovenna service is not answering/);
      assert.match(await page.textContent('#player-note'), /^The Ovenna service is not answering/);
      const banner = await page.$eval('#offline', (element) => element.getBoundingClientRect().top);
      assert.ok(banner >= 0 && banner < 50, `the banner is in view: ${banner}`);
    } finally {
      await sized.close();
      await stopping.stop();
    }
  });
});

describe('a series', () => {
  test('near the end of an episode the next one is prepared; at its end a countdown starts it, and "Next up" offers it', async () => {
    const page = await openServicePage(run);
    const id = (name) => `TV/Coast/${name}.mkv`;
    const preparation = async (name) => {
      const reply = await fetch(service.url(`/library/mkv/prepare?id=${encodeURIComponent(id(name))}&voiceSyncMs=0`));
      return (await reply.json()).preparation.status;
    };
    await row(page, series[0]).locator('button').first().click();
    await page.waitForSelector('#episodes:visible');
    assert.match(await page.textContent('#episode-position'), /Episode 1 of 2/);
    assert.deepEqual(await upNext(page), [`*${series[0]}`, series[1]], 'the episodes are the queue');
    await page.click('#prepare-button');
    await page.waitForFunction(() => /\/library\/mkv\/file\?/.test(document.querySelector('#video').getAttribute('src') || ''), null, { timeout: 60000 });
    await waitUntilPlayedPast(page, '#video', 0.2);
    assert.equal(await preparation(series[1]), 'not-started');

    // The last fifth: the next episode's copy is under way before this one ends.
    await page.$eval('#video', (video) => { video.currentTime = video.duration * 0.82; });
    for (const started = Date.now(); (await preparation(series[1])) === 'not-started';) {
      assert.ok(Date.now() - started < 10000, 'the next episode is prepared early');
      await page.waitForTimeout(100);
    }
    await page.waitForSelector('#countdown:visible', { timeout: 20000 });
    assert.match(await page.textContent('#countdown-text'), /^Next episode in \d+ s: Coast S01E02$/);
    assert.deepEqual(await accessibilityViolations(page), [], 'the countdown');
    await page.waitForSelector(`#next-up-list .shelf-item:has-text("${series[1]}")`, { timeout: 5000 });
    await waitForTitle(page, series[1]);
    await page.waitForFunction(() => /S01E02/.test(document.querySelector('#video').getAttribute('src') || ''), null, { timeout: 60000 });
    await waitUntilPlayedPast(page, '#video', 0.2);
    assert.equal(await page.isHidden('#countdown'), true);
    assert.equal(await page.getAttribute(`#next-up-list .shelf-item:has-text("${series[1]}")`, 'aria-current'), 'true');
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
