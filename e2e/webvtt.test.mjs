// The service's WebVTT, from subtitles whose text is hostile to WebVTT (arrows, bare "&", "<"
// and ">", blank lines inside a cue), checked by a strict WebVTT parser: embedded SubRip and ASS
// tracks of an MKV and SubRip, ASS and WebVTT files beside it, each with every cue kept and its
// text as the source shows it.

import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { ffmpeg, freePort, startService, tempFolder } from './harness.mjs';

const require = createRequire(import.meta.url);
const { WebVTTParser } = require('webvtt-parser');
// The parser's whole table of character references: its small default one decodes "&amp;" as "&;".
const entities = require('webvtt-parser/html-entities.json');

const folder = tempFolder('ovenna-webvtt-');
const home = join(folder, 'home');
const films = join(home, 'Music', 'Films');
let service;

const srt = [
  '1', '00:00:00,500 --> 00:00:01,000', 'a --> b', '',
  '2', '00:00:01,000 --> 00:00:01,500', 'AT&T & co', '',
  '3', '00:00:01,500 --> 00:00:02,000', '1 < 2 > 0 -->', '',
  '4', '00:00:02,000 --> 00:00:02,500', '<i>italic</i> <b>bold</b>', '',
].join('\n');
const srtCues = ['a --> b', 'AT&T & co', '1 < 2 > 0 -->', 'italic bold'];
const ass = [
  '[Script Info]', 'ScriptType: v4.00+', '', '[V4+ Styles]',
  'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding',
  'Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0', '',
  '[Events]', 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text',
  'Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,x --> y & <c> {\\i1}it{\\i0}',
  'Dialogue: 0,0:00:01.00,0:00:01.50,Default,,0,0,0,,before\\N\\Nafter a blank line',
  '',
].join('\n');
const assCues = ['x --> y & <c> it', 'before\nafter a blank line'];
const vtt = [
  'WEBVTT', '',
  '00:00.500 --> 00:01.000', '&lt;x&gt; --&gt; &amp;', '',
  '00:01.000 --> 00:01.500', 'Tom &amp; Jerry &lt;3', '',
].join('\n');
const vttCues = ['<x> --> &', 'Tom & Jerry <3'];

before(async () => {
  mkdirSync(films, { recursive: true });
  const embeddedSrt = join(folder, 'embedded.srt');
  const embeddedAss = join(folder, 'embedded.ass');
  writeFileSync(embeddedSrt, srt);
  writeFileSync(embeddedAss, ass);
  await ffmpeg([
    '-f', 'lavfi', '-i', 'testsrc2=s=160x120:r=25:d=3', '-i', embeddedSrt, '-i', embeddedAss,
    '-map', '0:v', '-map', '1:s', '-map', '2:s', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-c:s:0', 'srt', '-c:s:1', 'ass', join(films, 'Hostile.mkv'),
  ]);
  writeFileSync(join(films, 'Hostile.en.srt'), srt);
  writeFileSync(join(films, 'Hostile.ja.ass'), ass);
  writeFileSync(join(films, 'Hostile.vtt'), vtt);
  service = await startService({ home, address: `127.0.0.1:${await freePort()}` });
});

after(async () => {
  await service?.stop();
  rmSync(folder, { recursive: true, force: true });
});

// The text a cue shows: its text nodes, without the markup.
function shown(node) {
  if (node.type === 'text') return node.value;
  return (node.children || []).map(shown).join('');
}

test('every text track is WebVTT a strict parser accepts, with every cue and its text', async () => {
  const listed = await (await fetch(service.url('/library/video/sync?id=Films%2FHostile.mkv'))).json();
  const expected = [
    ['embedded SubRip', srtCues], ['embedded ASS', assCues],
    ['Hostile.en.srt', srtCues], ['Hostile.ja.ass', assCues], ['Hostile.vtt', vttCues],
  ];
  assert.equal(listed.subtitles.length, expected.length, JSON.stringify(listed.subtitles));
  for (const [index, [name, cues]] of expected.entries()) {
    const reply = await fetch(service.url(listed.subtitles[index].url));
    assert.equal(reply.status, 200, name);
    const text = await reply.text();
    const parsed = new WebVTTParser(entities).parse(text, 'subtitles');
    assert.deepEqual(parsed.errors, [], `${name}:\n${text}`);
    assert.deepEqual(parsed.cues.map((cue) => shown(cue.tree)), cues, `${name}:\n${text}`);
  }
});
