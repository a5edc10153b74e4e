# Writes the folder and file names of the benchmark library, relative to its root, one a line:
# `dirs` gets Artist/Album folders, `names` gets Artist/Album/NN - Title.ext files.
# Variables: artists, albums (per artist), files (per album), dirs, names.
# The last file of each album has an extension the service does not list; the others cycle
# through the supported ones, audio more often than video, a few in upper case. One artist in
# eight is written in lower case.
BEGIN {
  nw = split("Velvet Harbor Northern Lights Paper Moon Glass Rivers Silver Static Amber " \
             "Hollow Echoes Midnight Orchard Copper Sky Lantern Quiet Thunder Electric " \
             "Garden Winter Station Golden Radio Distant Shore Crimson Field Marble Tide", word, " ")
  ns = split(".mp3 .flac .m4a .mp3 .ogg .flac .mp3 .m4a .wav .aac .mp4 .mkv .webm .mov .m4v .MP3 .FLAC",
             supported, " ")
  nu = split(".txt .jpg .png .cue .nfo .log .pdf", unsupported, " ")
  n = 0
  for (a = 1; a <= artists; a++) {
    artist = sprintf("Artist %04d %s %s", a, word[(a * 7) % nw + 1], word[(a * 13) % nw + 1])
    # Some names in lower case, so that the byte order of the walk is not the list's order.
    if (a % 8 == 0) artist = tolower(artist)
    for (b = 1; b <= albums; b++) {
      album = sprintf("Album %02d - %s %s", b, word[(a + b * 3) % nw + 1], word[(a * b) % nw + 1])
      print artist "/" album > dirs
      for (t = 1; t <= files; t++) {
        n++
        title = word[(n * 5) % nw + 1] " " word[(n * 11 + t) % nw + 1]
        if (t == files) {
          ext = unsupported[(a + b) % nu + 1]
          title = "Booklet"
        } else {
          ext = supported[(n * 3 + a) % ns + 1]
        }
        printf "%s/%s/%02d - %s%s\n", artist, album, t, title, ext > names
      }
    }
  }
}
