// Where a film was left off, kept by the service for every device: the page saves the position
// as it plays, and offers it again after a reload and in another browser. Headless Chromium
// against the real service and two videos made with FFmpeg: a 90-s film and a newer 2-s clip.

import assert from 'node:assert/strict';
import { mkdirSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  accessibilityViolations, endRun, ffmpeg, launchBrowser, startRun, tempFolder, waitUntilPlayedPast,
} from './harness.mjs';

const folder = tempFolder('ovenna-e2e-resume-');
const home = join(folder, 'home');
const film = 'Long Walk';
const clip = 'Short Clip';
let run;
let service;
let browser;

before(async () => {
  const films = join(home, 'Music', 'Films');
  mkdirSync(films, { recursive: true });
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=64x64:r=10', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
                '-t', '90', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '10',
                '-c:a', 'aac', '-movflags', '+faststart', join(films, `${film}.mp4`)]);
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=64x64:r=10', '-t', '2', '-c:v', 'libx264', '-preset', 'ultrafast',
                '-pix_fmt', 'yuv420p', join(films, `${clip}.mp4`)]);
  // Files found at the first scan count as added when they were last changed.
  utimesSync(join(films, `${film}.mp4`), new Date('2026-01-01T12:00:00Z'), new Date('2026-01-01T12:00:00Z'));
  utimesSync(join(films, `${clip}.mp4`), new Date('2026-06-01T12:00:00Z'), new Date('2026-06-01T12:00:00Z'));
  run = await startRun(home);
  ({ service, browser } = run);
});

after(() => endRun(run, folder));

async function openFilm(page) {
  await page.goto(service.url('/'));
  await page.waitForSelector('body[data-list-shown]');
  await page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: film }) }).click();
  await page.waitForFunction((title) => document.getElementById('now-title').textContent === title, film);
}

async function storedPositions() {
  const reply = await fetch(service.url('/library/progress'));
  return (await reply.json()).items.map((item) => item.positionMs);
}

async function post(path, body) {
  const reply = await fetch(service.url(path), { method: 'POST', body: JSON.stringify(body) });
  assert.equal(reply.status, 200, await reply.text());
}

async function idOf(title) {
  const list = await (await fetch(service.url('/library/list'))).json();
  return list.find((track) => track.id.endsWith(`/${title}.mp4`)).id;
}

const shelf = (page, name) => page.$$eval(`#${name}-list .shelf-item`, (items) => items.map((item) => ({
  title: item.querySelector('.title').textContent,
  sub: item.querySelector('.sub')?.textContent,
  bar: item.querySelector('.bar span')?.style.width,
})));

const clock = (page) => page.$eval('#video', (video) => ({ at: video.currentTime, paused: video.paused }));

describe('where a film was left off', () => {
  test('a seek to 0:40 is saved; after a reload, and in another browser, "Resume at 0:40" plays from there', async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    const other = await launchBrowser();
    try {
      await openFilm(page);
      await waitUntilPlayedPast(page, '#video', 0.5);
      assert.ok(await page.isHidden('#resume'), 'nothing to resume yet');
      await page.$eval('#video', (video) => { video.pause(); video.currentTime = 40; });
      for (const started = Date.now(); !(await storedPositions()).includes(40000);) {
        assert.ok(Date.now() - started < 5000, `saved: ${await storedPositions()}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }

      await page.reload();
      await openFilm(page);
      const resume = page.getByRole('button', { name: 'Resume at 0:40' });
      await resume.waitFor();
      assert.ok(await page.getByRole('button', { name: 'Start over' }).isVisible());
      await page.waitForFunction(() => document.getElementById('video').readyState >= 1);
      const waiting = await clock(page);
      assert.ok(waiting.paused && waiting.at < 1, `the film waits for the answer: ${JSON.stringify(waiting)}`);
      assert.deepEqual(await accessibilityViolations(page), []);
      await resume.click();
      await waitUntilPlayedPast(page, '#video', 40.2);
      assert.ok((await clock(page)).at < 45, 'from 0:40, not from further on');
      assert.ok(await page.isHidden('#resume'));

      const second = await other.context.newPage();
      await openFilm(second);
      await second.getByRole('button', { name: /^Resume at 0:4\d$/ }).waitFor();
      await second.getByRole('button', { name: 'Start over' }).click();
      await waitUntilPlayedPast(second, '#video', 0.3);
      assert.ok((await clock(second)).at < 5, 'from the start');
      assert.deepEqual(problems, []);
    } finally {
      await other.close();
      await page.close();
    }
  });

  test('"Continue watching" and "Recently added" at the top of the library, and played marks, follow another device', async () => {
    const filmId = await idOf(film);
    await post('/library/progress', { id: filmId, positionMs: 45000, durationMs: 90000 });
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    try {
      await page.goto(service.url('/'));
      await page.waitForSelector('body[data-list-shown]');
      await page.waitForSelector('#continue-list .shelf-item');
      assert.deepEqual(await shelf(page, 'continue'), [{ title: film, sub: '0:45 of 1:30', bar: "50%" }]);
      await page.waitForFunction(() => document.querySelectorAll('#recent-list .shelf-item').length === 2);
      assert.deepEqual((await shelf(page, 'recent')).map((item) => item.title), [clip, film], 'newest first');
      assert.deepEqual(await accessibilityViolations(page), []);

      // Another device finishes the film: this page follows within 2 s.
      await post('/library/played', { id: filmId, played: true });
      const started = Date.now();
      await page.waitForSelector('#continue', { state: 'hidden', timeout: 2000 });
      const filmRow = page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: film }) });
      await filmRow.locator('.badge.played', { hasText: 'Played' }).waitFor({ timeout: 2000 - (Date.now() - started) });
      const clipRow = page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: clip }) });
      assert.equal(await clipRow.locator('.badge.played').count(), 0);

      await page.locator('#recent-list .shelf-item', { hasText: clip }).click();
      await page.waitForFunction((title) => document.getElementById('now-title').textContent === title, clip);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
