// Measures playing while preparing in headless Chromium against a running service: the time from
// pressing "Prepare for playback" to the first frame on screen, and, when asked to watch on,
// the stalls of playback from that frame to the end of the video (the live form, then the copy).
//
//   node bench-live.mjs <service url> <track title> <seconds to watch, 0 for the first frame only>
//
// Prints one JSON line: {"firstFrame": s, "live": bool, "stalls": n, "stalledSeconds": s,
// "watched": s}.

import { launchBrowser } from './harness.mjs';

const [url, title, watchText] = process.argv.slice(2);
const watch = Number(watchText || 0);
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(url);
  await page.waitForSelector('body[data-list-shown]');
  await page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: title }) }).click();
  await page.waitForSelector('#prepare-button:visible');
  await page.evaluate(() => {
    const bench = { pressed: 0, firstFrame: 0, live: false, stalls: 0, stalledMs: 0, waitingSince: 0 };
    window.ovennaBench = bench;
    document.querySelector('#prepare-button').addEventListener('click', () => { bench.pressed = performance.now(); }, { capture: true });
    const follow = (video) => {
      if (video.dataset.benchFollowed) return;
      video.dataset.benchFollowed = '1';
      const frame = (now) => {
        if (!bench.firstFrame) {
          bench.firstFrame = now;
          bench.live = video.id === 'live-video';
        }
      };
      if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(frame);
      else video.addEventListener('playing', () => frame(performance.now()), { once: true });
      video.addEventListener('waiting', () => {
        if (bench.firstFrame && !bench.waitingSince && video.isConnected) {
          bench.stalls++;
          bench.waitingSince = performance.now();
        }
      });
      video.addEventListener('playing', () => {
        if (bench.waitingSince) bench.stalledMs += performance.now() - bench.waitingSince;
        bench.waitingSince = 0;
      });
    };
    follow(document.querySelector('#video'));
    new MutationObserver(() => document.querySelectorAll('video').forEach(follow))
      .observe(document.querySelector('.stage'), { childList: true });
  });
  await page.click('#prepare-button');
  await page.waitForFunction(() => window.ovennaBench.firstFrame > 0, null, { timeout: 600000, polling: 50 });
  if (watch > 0) {
    // To the end of the video: whichever element plays it has reached `watch` seconds.
    await page.waitForFunction((end) => {
      const video = document.querySelector('#live-video') || document.querySelector('#video');
      return video.currentTime >= end - 0.5 || video.ended;
    }, watch, { timeout: (watch * 3 + 600) * 1000, polling: 500 });
  }
  const result = await page.evaluate(() => {
    const b = window.ovennaBench;
    const video = document.querySelector('#live-video') || document.querySelector('#video');
    return { firstFrame: (b.firstFrame - b.pressed) / 1000, live: b.live, stalls: b.stalls,
             stalledSeconds: b.stalledMs / 1000, watched: video.currentTime };
  });
  process.stdout.write(`${JSON.stringify(result)}\n`);
} finally {
  await browser.close();
}
