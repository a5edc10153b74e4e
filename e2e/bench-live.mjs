// Measures playing while preparing in headless Chromium against a running service: the time from
// pressing "Prepare for playback" to the first frame on screen (and the seek bar's length then),
// and, when asked, a seek far past the conversion (from setting the position to a frame played
// there), a switch to the second language during the conversion (from choosing it in the menu to
// its sound: the second track's tone measured in the sound the element plays), and the stalls of
// playback from the first frame to the end of the video (the live form, then the copy).
//
//   node bench-live.mjs <service url> <track title> <seconds to watch, 0 for none> [<seek to, s>] [<tone of the
//     first language, Hz> <tone of the second, Hz>] [sync]
//
// With "sync" the clip is a flash-and-beep one (a white frame and a beep at the same moment, one
// after the seek point): after the seek, the sound's lead over the picture there is measured as
// the Voice Sync checks measure it (the white frame's display time from
// requestVideoFrameCallback, the first loud sample's from Web Audio on the same clock).
//
// Prints one JSON line: {"firstFrame": s, "lengthAtFirstFrame": s, "live": bool, "seek": s|null,
// "languageSwitch": s|null, "soundAfterPictureMs": ms|null, "stalls": n, "stalledSeconds": s,
// "watched": s}. A step that does not happen within a minute is null.

import { launchBrowser } from './harness.mjs';

const [url, title, watchText, seekText, firstToneText, secondToneText, syncText] = process.argv.slice(2);
const sync = syncText === 'sync';
const watch = Number(watchText || 0);
const seekTo = Number(seekText || 0);
const tones = [Number(firstToneText || 0), Number(secondToneText || 0)];
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(url);
  await page.waitForSelector('body[data-list-shown]');
  // The list shows what fits; the search finds the title wherever it is.
  await page.fill('#search', title);
  await page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: title }) }).click();
  await page.waitForSelector('#prepare-button:visible');
  await page.evaluate(() => {
    const bench = { pressed: 0, firstFrame: 0, length: 0, live: false, stalls: 0, stalledMs: 0, waitingSince: 0 };
    window.ovennaBench = bench;
    document.querySelector('#prepare-button').addEventListener('click', () => { bench.pressed = performance.now(); }, { capture: true });
    const follow = (video) => {
      if (video.dataset.benchFollowed) return;
      video.dataset.benchFollowed = '1';
      const frame = (now) => {
        if (!bench.firstFrame) {
          bench.firstFrame = now;
          bench.length = video.duration;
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

  const step = async (run) => {
    try {
      return await run();
    } catch (error) {
      if (error.name === 'TimeoutError') return null;
      throw error;
    }
  };
  let seek = null;
  let soundAfterPictureMs = null;
  if (seekTo > 0) {
    seek = await step(async () => {
      await page.evaluate(async ({ at, sync }) => {
        const video = document.querySelector('#live-video') || document.querySelector('#video');
        const bench = window.ovennaBench;
        bench.seekFrame = 0;
        if (sync) {
          // The first white frame after the seek point and the first loud sample played after
          // the seek has shown its first frame (sound from before the seek is not looked at).
          const context = new AudioContext();
          await context.resume();
          const tap = context.createScriptProcessor(256, 2, 2);
          context.createMediaElementSource(video).connect(tap);
          tap.connect(context.destination);
          const toPerformance = (contextTime) => {
            const stamp = context.getOutputTimestamp();
            return stamp.performanceTime + (contextTime - stamp.contextTime) * 1000;
          };
          tap.onaudioprocess = (event) => {
            const samples = event.inputBuffer.getChannelData(0);
            event.outputBuffer.getChannelData(0).set(samples);
            if (!bench.seekFrame || bench.beep) return;
            for (let i = 0; i < samples.length; i++) {
              if (Math.abs(samples[i]) > 0.25) {
                bench.beep = toPerformance(event.playbackTime + i / context.sampleRate) + context.outputLatency * 1000;
                return;
              }
            }
          };
          const canvas = new OffscreenCanvas(16, 16);
          const draw = canvas.getContext('2d', { willReadFrequently: true });
          const white = (now, metadata) => {
            if (metadata.mediaTime >= at && !video.paused) {
              draw.drawImage(video, 0, 0, 16, 16);
              const pixels = draw.getImageData(0, 0, 16, 16).data;
              let sum = 0;
              for (let i = 0; i < pixels.length; i += 4) sum += pixels[i];
              if (sum / (pixels.length / 4) > 128) {
                bench.flash = metadata.expectedDisplayTime;
                return;
              }
            }
            video.requestVideoFrameCallback(white);
          };
          video.requestVideoFrameCallback(white);
        }
        const frame = (now, metadata) => {
          if (metadata.mediaTime >= at - 0.05 && !video.paused) window.ovennaBench.seekFrame = now;
          else video.requestVideoFrameCallback(frame);
        };
        window.ovennaBench.seekAsked = performance.now();
        video.currentTime = at;
        video.requestVideoFrameCallback(frame);
      }, { at: seekTo, sync });
      await page.waitForFunction(() => window.ovennaBench.seekFrame > 0, null, { timeout: 60000, polling: 20 });
      return page.evaluate(() => (window.ovennaBench.seekFrame - window.ovennaBench.seekAsked) / 1000);
    });
    if (sync && seek !== null) {
      soundAfterPictureMs = await step(async () => {
        await page.waitForFunction(() => window.ovennaBench.flash && window.ovennaBench.beep, null,
                                   { timeout: 60000, polling: 20 });
        return page.evaluate(() => window.ovennaBench.beep - window.ovennaBench.flash);
      });
    }
  }
  let languageSwitch = null;
  if (tones[0] && tones[1] && await page.$$eval('#audio-track option', (options) => options.length) >= 2) {
    languageSwitch = await step(async () => {
      // The loudest tone of what the element plays, every 10 ms.
      await page.evaluate(() => {
        const video = document.querySelector('#live-video') || document.querySelector('#video');
        const context = new AudioContext();
        const analyser = context.createAnalyser();
        analyser.fftSize = 4096;
        context.createMediaElementSource(video).connect(analyser);
        analyser.connect(context.destination);
        const bins = new Float32Array(analyser.frequencyBinCount);
        setInterval(() => {
          analyser.getFloatFrequencyData(bins);
          let loudest = 0;
          for (let i = 1; i < bins.length; i++) if (bins[i] > bins[loudest]) loudest = i;
          window.ovennaBench.tone = { hz: loudest * context.sampleRate / analyser.fftSize, at: performance.now() };
        }, 10);
      });
      const near = (hz) => `Math.abs((window.ovennaBench.tone?.hz || 0) - ${hz}) < 30`;
      await page.waitForFunction(near(tones[0]), null, { timeout: 60000, polling: 10 });
      const asked = await page.evaluate(() => {
        const menu = document.querySelector('#audio-track');
        menu.value = menu.options[1].value;
        menu.dispatchEvent(new Event('change'));
        return performance.now();
      });
      await page.waitForFunction(near(tones[1]), null, { timeout: 60000, polling: 10 });
      return page.evaluate((from) => (window.ovennaBench.tone.at - from) / 1000, asked);
    });
  }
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
    return { firstFrame: (b.firstFrame - b.pressed) / 1000, lengthAtFirstFrame: b.length, live: b.live, stalls: b.stalls,
             stalledSeconds: b.stalledMs / 1000, watched: video.currentTime };
  });
  process.stdout.write(`${JSON.stringify({ ...result, seek, languageSwitch, soundAfterPictureMs })}\n`);
} finally {
  await browser.close();
}
