// Benchmark, not a test: how soon the page shows a 100,000-track library and how fast its search
// answers, in headless Chromium against the real service. Makes 1,000 artists x 10 albums x 10
// empty files (the scan reads names only), loads the page three times and prints the medians.
// Usage: node bench-first-screen.mjs [tracks] (default 100000).

import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { freePort, launchBrowser, startService, tempFolder } from './harness.mjs';

const wanted = Number(process.argv[2] || 100000);
const words = ['Velvet', 'Harbor', 'Northern', 'Lights', 'Paper', 'Moon', 'Glass', 'Rivers', 'Silver', 'Static',
  'Amber', 'Hollow', 'Echoes', 'Midnight', 'Orchard', 'Copper', 'Sky', 'Lantern', 'Quiet', 'Thunder'];
const word = (n) => words[n % words.length];
const extensions = ['.mp3', '.flac', '.m4a', '.ogg', '.mp4', '.mkv'];

const folder = tempFolder('ovenna-bench-web-');
const home = join(folder, 'home');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
let service;
let browser;
try {
  let made = 0;
  for (let a = 1; made < wanted; a++) {
    for (let b = 1; b <= 10 && made < wanted; b++) {
      const album = join(home, 'Music', `Artist ${a} ${word(a * 7)}`, `Album ${b} ${word(a + b * 3)}`);
      mkdirSync(album, { recursive: true });
      for (let t = 1; t <= 10 && made < wanted; t++, made++) {
        writeFileSync(join(album, `${String(t).padStart(2, '0')} - ${word(made * 5)} ${word(made * 11 + t)}${extensions[made % extensions.length]}`), '');
      }
    }
  }
  service = await startService({ home, address: `127.0.0.1:${await freePort()}` });
  browser = await launchBrowser();
  const runs = [];
  for (let i = 0; i < 3; i++) {
    const page = await browser.context.newPage();
    await page.goto(service.url('/'));
    await page.waitForSelector('body[data-list-shown]', { timeout: 60000 });
    runs.push(await page.evaluate(async () => {
      const shown = performance.getEntriesByName('ovenna:list-shown')[0].startTime;
      const firstRows = performance.getEntriesByName('ovenna:first-rows')[0].startTime;
      const firstSlice = performance.getEntriesByName('ovenna:first-slice')[0];
      const list = performance.getEntriesByType('resource').find((entry) => entry.name.includes('/library/list'));
      const search = document.querySelector('#search');
      const count = document.querySelector('#count');
      const timeSearch = async (text) => {
        const before = count.textContent;
        const started = performance.now();
        search.value = text;
        search.dispatchEvent(new Event('input'));
        while (count.textContent === before) await new Promise((resolve) => requestAnimationFrame(resolve));
        return performance.now() - started;
      };
      // Let the index built after the first screen finish, as a person's first key press would.
      await new Promise((resolve) => setTimeout(resolve, 500));
      const searches = [];
      for (const text of ['m', 'mo', 'moo', 'moon', 'moon gl', 'moon gla', 'zzz', '']) searches.push(await timeSearch(text));
      return {
        rows: document.querySelectorAll('#list [role=listitem]').length,
        total: count.textContent,
        listBytes: list?.encodedBodySize || 0,
        listFirstByteMs: list ? list.responseStart : 0,
        serviceListFirstByteMs: list ? list.responseStart - list.requestStart : 0,
        firstSliceMs: firstSlice.startTime,
        firstSliceTracks: firstSlice.detail,
        firstRowsMs: firstRows,
        listFetchedMs: list ? list.responseEnd : 0,
        wholeListShownMs: shown,
        searchWorstMs: Math.max(...searches),
        searchMedianMs: searches.sort((a, b) => a - b)[Math.floor(searches.length / 2)],
      };
    }));
    await page.close();
  }
  const summary = {};
  for (const key of Object.keys(runs[0])) {
    summary[key] = typeof runs[0][key] === 'number' ? Math.round(median(runs.map((r) => r[key]))) : runs[0][key];
  }
  console.log(`${wanted} tracks, median of ${runs.length} page loads (ms from navigation start; first rows: the frame after the first slice):`);
  console.log(JSON.stringify(summary, null, 2));
} finally {
  await browser?.close();
  await service?.stop();
  rmSync(folder, { recursive: true, force: true });
}
