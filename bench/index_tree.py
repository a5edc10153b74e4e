#!/usr/bin/python3
"""The tagged tree of bench/index.sh, and Python mutagen reading it.

  index_tree.py make ROOT TEMPLATES COVER FILES PROCESSES
      ROOT/Artist NNNN/Album NN/NN - Title NN.EXT: MP3 (ID3v2.4), FLAC and M4A by album, a
      copy of the template of its type with tags of its own; every fourth album has COVER
      embedded as its front cover.
  index_tree.py read PROCESSES < paths
      mutagen reads each file's tags and stream properties on PROCESSES processes (one each, as
      the service's threads are, since Python's threads share one interpreter lock); prints the
      seconds taken and the number of files whose title it found.
"""
import multiprocessing
import os
import shutil
import sys
import time

import mutagen
from mutagen.flac import FLAC, Picture
from mutagen.id3 import APIC, ID3, TALB, TDRC, TCON, TIT2, TPE1, TPE2, TPOS, TRCK
from mutagen.mp4 import MP4, MP4Cover

ALBUMS_PER_ARTIST = 10
TRACKS_PER_ALBUM = 10
TYPES = ["mp3", "flac", "m4a"]


def make_album(job):
    root, templates, cover, artist, album = job
    ext = TYPES[(artist * ALBUMS_PER_ARTIST + album) % len(TYPES)]
    with_cover = (artist * ALBUMS_PER_ARTIST + album) % 4 == 0
    folder = os.path.join(root, "Artist %04d" % artist, "Album %02d" % album)
    os.makedirs(folder, exist_ok=True)
    art = open(cover, "rb").read() if with_cover else None
    for track in range(1, TRACKS_PER_ALBUM + 1):
        path = os.path.join(folder, "%02d - Title %02d.%s" % (track, track, ext))
        shutil.copyfile(os.path.join(templates, "template." + ext), path)
        title, artist_name = "Song %d of Album %d" % (track, album), "Artíst %d" % artist
        album_name = "Albüm %d-%d" % (artist, album)
        if ext == "mp3":
            tags = ID3()
            tags.add(TIT2(encoding=3, text=title))
            tags.add(TPE1(encoding=3, text=artist_name))
            tags.add(TPE2(encoding=3, text=artist_name))
            tags.add(TALB(encoding=3, text=album_name))
            tags.add(TRCK(encoding=3, text="%d/%d" % (track, TRACKS_PER_ALBUM)))
            tags.add(TPOS(encoding=3, text="1/1"))
            tags.add(TDRC(encoding=3, text="2001"))
            tags.add(TCON(encoding=3, text="Rock"))
            if art:
                tags.add(APIC(encoding=0, mime="image/jpeg", type=3, desc="", data=art))
            tags.save(path)
        elif ext == "flac":
            tags = FLAC(path)
            tags.update({"TITLE": title, "ARTIST": artist_name, "ALBUMARTIST": artist_name,
                         "ALBUM": album_name, "TRACKNUMBER": str(track),
                         "TRACKTOTAL": str(TRACKS_PER_ALBUM), "DATE": "2001", "GENRE": "Jazz"})
            if art:
                picture = Picture()
                picture.type, picture.mime, picture.data = 3, "image/jpeg", art
                tags.add_picture(picture)
            tags.save()
        else:
            tags = MP4(path)
            tags.update({"\xa9nam": [title], "\xa9ART": [artist_name], "aART": [artist_name],
                         "\xa9alb": [album_name], "trkn": [(track, TRACKS_PER_ALBUM)],
                         "disk": [(1, 1)], "\xa9day": ["2001"], "\xa9gen": ["Pop"]})
            if art:
                tags["covr"] = [MP4Cover(art, imageformat=MP4Cover.FORMAT_JPEG)]
            tags.save()
    return TRACKS_PER_ALBUM


def read_one(path):
    tags = mutagen.File(path)
    if tags is None:
        return 0
    info = tags.info
    _ = (info.length, getattr(info, "bitrate", 0), getattr(info, "sample_rate", 0), getattr(info, "channels", 0))
    def has(key):
        # Each format refuses the other formats' keys.
        try:
            return key in tags
        except (KeyError, ValueError):
            return False

    has_title = tags.tags is not None and any(has(k) for k in ("TIT2", "TITLE", "\xa9nam"))
    if tags.tags is not None:
        for key in ("TPE1", "ARTIST", "\xa9ART", "TALB", "ALBUM", "\xa9alb", "TRCK", "TRACKNUMBER", "trkn",
                    "TPOS", "DISCNUMBER", "disk", "covr"):
            has(key)
        if hasattr(tags.tags, "getall"):
            _ = tags.tags.getall("APIC")
    if isinstance(tags, FLAC):
        _ = tags.pictures
    return 1 if has_title else 0


def main():
    if sys.argv[1] == "make":
        root, templates, cover, files, processes = sys.argv[2:7]
        albums = int(files) // TRACKS_PER_ALBUM
        jobs = [(root, templates, cover, a // ALBUMS_PER_ARTIST, a % ALBUMS_PER_ARTIST) for a in range(albums)]
        with multiprocessing.Pool(int(processes)) as pool:
            made = sum(pool.imap_unordered(make_album, jobs, chunksize=16))
        print(made)
    else:
        processes = int(sys.argv[2])
        paths = [line.rstrip("\n") for line in sys.stdin if line.strip()]
        began = time.monotonic()
        with multiprocessing.Pool(processes) as pool:
            found = sum(pool.imap_unordered(read_one, paths, chunksize=256))
        print("%.6f %d" % (time.monotonic() - began, found))


if __name__ == "__main__":
    main()
