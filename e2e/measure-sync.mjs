// Measurement, not a test: how far a Voice Sync preview moves the sound against the picture as
// Chromium plays it. The flash-and-beep clip's white frame and beep share one moment; the page
// times the frame's display (requestVideoFrameCallback) and the first loud sample on its way out
// (Web Audio, mapped to the same clock), for the original and for a preview, three runs each.
// Usage: node measure-sync.mjs [offset ms] (default 200).

import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { freePort, launchBrowser, makeFlashBeepClip, startService, tempFolder } from './harness.mjs';

const offset = Number(process.argv[2] || 200);
const folder = tempFolder('ovenna-sync-');
const home = join(folder, 'home');
let service;
let browser;
try {
  mkdirSync(join(home, 'Music', 'Sync', 'Marks'), { recursive: true });
  await makeFlashBeepClip(join(home, 'Music', 'Sync', 'Marks', 'Flash Beep.mp4'));
  service = await startService({ home, address: `127.0.0.1:${await freePort()}` });
  const id = 'Sync/Marks/Flash Beep.mp4';
  const query = new URLSearchParams({ id, voiceSyncMs: String(offset) });
  let reply = await (await fetch(service.url(`/library/video/sync?${query}`), { method: 'POST' })).json();
  while (reply.preparation.status === 'preparing' || reply.preparation.status === 'not-started') {
    await new Promise((resolve) => setTimeout(resolve, 200));
    reply = await (await fetch(service.url(`/library/video/sync?${query}`))).json();
  }
  if (reply.preparation.status !== 'ready') throw new Error(JSON.stringify(reply));

  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(service.url('/'));
  await page.waitForSelector('body[data-list-shown]');

  const measure = (url) => page.evaluate(async (src) => {
    const video = document.createElement('video');
    video.src = src;
    video.preload = 'auto';
    document.body.append(video);
    const context = new AudioContext();
    await context.resume();
    const input = context.createMediaElementSource(video);
    const tap = context.createScriptProcessor(256, 2, 2);
    input.connect(tap);
    tap.connect(context.destination);
    // Context time to the page clock, from one reading of the output's own timestamp.
    const toPerformance = (contextTime) => {
      const stamp = context.getOutputTimestamp();
      return stamp.performanceTime + (contextTime - stamp.contextTime) * 1000;
    };
    let beep = null;
    tap.onaudioprocess = (event) => {
      const samples = event.inputBuffer.getChannelData(0);
      event.outputBuffer.getChannelData(0).set(samples);
      if (beep !== null) return;
      for (let i = 0; i < samples.length; i++) {
        if (Math.abs(samples[i]) > 0.25) {
          beep = toPerformance(event.playbackTime + i / context.sampleRate) + context.outputLatency * 1000;
          return;
        }
      }
    };
    const canvas = new OffscreenCanvas(16, 16);
    const draw = canvas.getContext('2d', { willReadFrequently: true });
    let flash = null;
    const onFrame = (now, frame) => {
      draw.drawImage(video, 0, 0, 16, 16);
      const pixels = draw.getImageData(0, 0, 16, 16).data;
      let sum = 0;
      for (let i = 0; i < pixels.length; i += 4) sum += pixels[i];
      if (flash === null && sum / (pixels.length / 4) > 128) flash = { shown: frame.expectedDisplayTime, mediaTime: frame.mediaTime };
      if (flash === null) video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    await new Promise((resolve) => video.addEventListener('canplaythrough', resolve, { once: true }));
    await video.play();
    await new Promise((resolve) => video.addEventListener('ended', resolve, { once: true }));
    await context.close();
    video.remove();
    return { flashMediaTime: flash?.mediaTime, soundAfterPictureMs: flash && beep !== null ? beep - flash.shown : null };
  }, url);

  const runs = { original: [], preview: [] };
  for (let i = 0; i < 3; i++) {
    runs.original.push(await measure(service.url(`/library/file?${new URLSearchParams({ id })}`)));
    runs.preview.push(await measure(service.url(reply.mediaUrl)));
  }
  const median = (values) => [...values].sort((a, b) => a - b)[1];
  const original = median(runs.original.map((r) => r.soundAfterPictureMs));
  const preview = median(runs.preview.map((r) => r.soundAfterPictureMs));
  console.log(JSON.stringify({ offset, runs }, null, 1));
  console.log(`sound after picture: original ${original.toFixed(1)} ms, preview ${preview.toFixed(1)} ms; ` +
              `shift ${(preview - original).toFixed(1)} ms for ${offset} ms asked`);
} finally {
  await browser?.close();
  await service?.stop();
  rmSync(folder, { recursive: true, force: true });
}
