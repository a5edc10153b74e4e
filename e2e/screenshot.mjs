// Makes the README's pictures of the page: the generated library, a video playing with the Voice
// Sync panel open, and the address for other devices with its QR code, on a desktop and on a
// phone. The service and the browser share a network namespace of their own, so the address
// shown is that namespace's, not this machine's.
// Usage: node screenshot.mjs [desktop.png [phone.png]] (default ../docs/screenshot.png and
// ../docs/screenshot-phone.png).

import { mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

import {
  chromiumInNamespace, launchBrowser, makeLibrary, makeNamespacePair, phone, repository, startService, tempFolder,
} from './harness.mjs';

const output = resolve(process.argv[2] || join(repository, 'docs', 'screenshot.png'));
const phoneOutput = resolve(process.argv[3] || join(repository, 'docs', 'screenshot-phone.png'));
const folder = tempFolder('ovenna-shot-');
const home = join(folder, 'home');
const pair = makeNamespacePair();
let service;
let browser;
try {
  await makeLibrary(join(home, 'Music'));
  service = await startService({ home, address: '0.0.0.0:8089', wrap: ['ip', 'netns', 'exec', pair.server] });
  const shots = [
    [output, { viewport: { width: 1280, height: 860 } }, { fullPage: true }],
    // A phone's first screen and a little more: the player, then the library.
    [phoneOutput, { ...phone, deviceScaleFactor: 2 }, { fullPage: false }],
  ];
  for (const [path, device, options] of shots) {
    browser = await launchBrowser({ executablePath: chromiumInNamespace(folder, pair.server), device });
    const page = await browser.context.newPage();
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.goto('http://127.0.0.1:8089/');
    await page.waitForSelector('body[data-list-shown]');
    await page.locator('#list .main', { hasText: 'Harbour Walk' }).click();
    await page.waitForFunction(() => document.querySelector('#video').currentTime > 1.5);
    await page.$eval('#video', (video) => video.pause());
    await page.waitForSelector('#devices:visible');
    mkdirSync(dirname(path), { recursive: true });
    await page.screenshot({ path, ...options });
    console.log(`wrote ${path}`);
    await browser.close();
    browser = null;
  }
} finally {
  await browser?.close();
  await service?.stop();
  pair.remove();
  rmSync(folder, { recursive: true, force: true });
}
