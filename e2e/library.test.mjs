// The page with a library as people keep it: files whose tags name what the folders do not, an
// album whose file names count past 9, and a cover beside an album. Headless Chromium against
// the real service; the tags are written by a real tagger (mid3v2).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { endRun, ffmpeg, openServicePage, startRun, tempFolder } from './harness.mjs';

const folder = tempFolder('ovenna-e2e-library-');
const home = join(folder, 'home');
const music = join(home, 'Music');
const counted = ['One', 'Two', 'Three', 'Four', 'Five', 'Six', 'Seven', 'Eight', 'Nine', 'Ten', 'Eleven'];
let run;
let service;
let browser;

async function tone(relative) {
  const path = join(music, relative);
  mkdirSync(dirname(path), { recursive: true });
  await ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', '2', '-c:a', 'libmp3lame', path]);
  return path;
}

before(async () => {
  const downloaded = await tone('Downloads/track01.mp3');
  execFileSync('mid3v2', ['--song=Midnight Ferry', '--artist=Zoë Keating', '--album=Harbour Lights', '--track=3/12', downloaded]);
  await Promise.all(counted.map((name, i) => tone(`Counting Band/Numbers/${i + 1} - ${name}.mp3`)));
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc=s=320x320', '-frames:v', '1', join(music, 'Counting Band/Numbers/cover.jpg')]);
  run = await startRun(home);
  ({ service, browser } = run);
});

after(() => endRun(run, folder));

async function openPage() {
  const page = await openServicePage(run);
  await page.waitForSelector('body[data-details-complete]', { timeout: 30000 });
  return page;
}

const titles = (page) => page.$$eval('#list [role=listitem] .main', (rows) => rows.map((row) => row.textContent));

describe('a library read from its tags', () => {
  test('a download shows its tag title and artist, and is found by them', async () => {
    const page = await openPage();
    try {
      const row = page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: 'Midnight Ferry' }) });
      await row.waitFor();
      assert.match(await row.locator('.sub').textContent(), /^Zoë Keating · Harbour Lights$/);
      assert.equal(await page.locator('#list .main', { hasText: 'track01' }).count(), 0, 'the file name is not shown');
      for (const query of ['zoe keat', 'midnight', 'ferry harbour']) {
        await page.fill('#search', query);
        await page.waitForFunction(() => document.querySelectorAll('#list [role=listitem]').length === 1);
        assert.deepEqual(await titles(page), ['Midnight Ferry'], query);
      }
      assert.deepEqual(page.problems, []);
    } finally {
      await page.close();
    }
  });

  test('an album plays 1, 2, 3 … with its cover in the player and on the lock screen', async () => {
    const page = await openPage();
    try {
      await page.click('#tab-albums');
      await page.locator('#list .main', { hasText: 'Numbers' }).click();
      await page.waitForFunction(() => document.querySelectorAll('#list [role=listitem]').length === 11);
      assert.deepEqual(await titles(page), counted);
      assert.equal(await page.$eval('#list [role=listitem] .badges', (badges) => badges.dataset.duration), '0:02', 'its length');
      await page.locator('#list .main', { hasText: 'One' }).click();
      const played = [];
      for (let i = 0; i < 4; i++) {
        if (i) await page.click('#next-track');
        await page.waitForFunction((n) => document.getElementById('now-title').textContent === n, counted[i]);
        played.push(await page.textContent('#now-title'));
      }
      assert.deepEqual(played, counted.slice(0, 4), 'the queue follows the track numbers in the names');

      await page.waitForFunction(() => {
        const picture = document.getElementById('now-art');
        return picture && !picture.hidden && picture.complete && picture.naturalWidth > 0;
      });
      assert.equal(await page.$eval('#now-art', (picture) => picture.naturalWidth), 300);
      const artwork = await page.evaluate(() => navigator.mediaSession.metadata?.artwork.map((picture) => picture.src));
      assert.ok(artwork?.length && artwork.every((src) => src.includes('/library/art?id=')), String(artwork));
      assert.deepEqual(page.problems, []);
    } finally {
      await page.close();
    }
  });
});
