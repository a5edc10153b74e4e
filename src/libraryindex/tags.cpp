#include "libraryindex/tags.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/text.h"

namespace libraryindex {
namespace {

enum class Kind { kNone, kMpeg, kAdts, kMp4, kWav, kFlac, kOgg };

Kind kindOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return Kind::kNone;
  const std::string extension = platform::toLowerAscii(name.substr(dot));
  static constexpr std::array<std::pair<std::string_view, Kind>, 6> kKinds = {{
      {".mp3", Kind::kMpeg}, {".aac", Kind::kAdts}, {".m4a", Kind::kMp4},
      {".wav", Kind::kWav},  {".flac", Kind::kFlac}, {".ogg", Kind::kOgg},
  }};
  for (const auto& [known, kind] : kKinds) {
    if (extension == known) return kind;
  }
  return Kind::kNone;
}

// TagLib reports damaged input on standard error in some builds; a library of damaged files
// would fill the console, and each file's outcome is its (empty) details anyway.
class SilentListener : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

void silenceTagLib() {
  static SilentListener listener;
  static const bool silenced = (TagLib::setDebugListener(&listener), true);
  (void)silenced;
}

// A file read through platform::File, which never writes: TagLib's writing calls do nothing,
// and no read asks for more than the file holds, whatever length a damaged tag claims. TagLib
// reads in many small pieces (a frame header, an atom's size); they come from a buffer that is
// filled 64 KiB at a time, so a file costs a few reads of the system, as its tags need.
class ReadOnlyStream : public TagLib::IOStream {
 public:
  ReadOnlyStream(const platform::File& file, long length, const std::string& name)
      : file_(file), length_(length), name_(name) {}

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override {
    if (position_ >= length_) return {};
    const unsigned long count = std::min<unsigned long>(length, static_cast<unsigned long>(length_ - position_));
    TagLib::ByteVector bytes(static_cast<unsigned int>(count), '\0');
    std::size_t done = 0;
    while (done < count) {
      const std::uint64_t at = static_cast<std::uint64_t>(position_) + done;
      if (at >= bufferAt_ && at < bufferAt_ + buffered_) {
        const std::size_t piece = std::min<std::size_t>(count - done, bufferAt_ + buffered_ - at);
        std::memcpy(bytes.data() + done, buffer_.data() + (at - bufferAt_), piece);
        done += piece;
        continue;
      }
      if (count - done >= kBufferBytes) {
        // A large piece (a picture) goes straight where it belongs.
        auto read = file_.readAt(at, bytes.data() + done, count - done);
        if (!read || *read == 0) break;
        done += *read;
        continue;
      }
      auto read = file_.readAt(at, buffer_.data(), buffer_.size());
      if (!read || *read == 0) break;
      bufferAt_ = at;
      buffered_ = *read;
    }
    bytes.resize(static_cast<unsigned int>(done));
    position_ += static_cast<long>(done);
    return bytes;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position from) override {
    const long base = from == Beginning ? 0 : from == Current ? position_ : length_;
    position_ = std::max(0L, base + offset);
  }
  long tell() const override { return position_; }
  long length() override { return length_; }
  void truncate(long) override {}

 private:
  static constexpr std::size_t kBufferBytes = 64 * 1024;
  const platform::File& file_;
  long length_;
  long position_ = 0;
  std::string name_;
  // One buffer per thread for every file it reads: a fresh 64 KiB a file costs more than the
  // reads it saves.
  static std::vector<char>& threadBuffer() {
    thread_local std::vector<char> buffer(kBufferBytes);
    return buffer;
  }
  std::vector<char>& buffer_ = threadBuffer();
  std::uint64_t bufferAt_ = 0;
  std::size_t buffered_ = 0;
};

// Valid UTF-8 of at most kMaxTextBytes, whatever TagLib decoded: a malformed sequence becomes
// U+FFFD, and a text too long is cut at a character boundary.
std::string cleanText(const TagLib::String& text) {
  const std::string raw = text.to8Bit(true);
  std::string out;
  out.reserve(std::min(raw.size(), kMaxTextBytes));
  for (std::size_t at = 0; at < raw.size();) {
    const auto byte = static_cast<unsigned char>(raw[at]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    bool valid = length > 0 && at + length <= raw.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
      valid = (static_cast<unsigned char>(raw[at + i]) & 0xc0) == 0x80;
    }
    if (valid && length == 2 && byte < 0xc2) valid = false;  // overlong
    std::string_view piece = valid ? std::string_view(raw).substr(at, length) : "\xef\xbf\xbd";
    if (byte == 0 && length == 1) piece = {};  // a NUL ends no text of a tag on purpose
    if (out.size() + piece.size() > kMaxTextBytes) break;
    out += piece;
    at += valid ? length : 1;
  }
  return std::string(platform::trimSpace(out));
}

// The keys of TagLib's property map that the details are made of.
enum Key : std::size_t {
  kTitle, kArtist, kAlbumArtist, kAlbumArtistSpaced, kAlbum, kGenre, kDate, kYear, kOriginalDate,
  kTrackNumber, kTrackTotal, kTotalTracks, kDiscNumber, kDiscTotal, kTotalDiscs, kCompilation, kKeys
};
constexpr std::array<const char*, kKeys> kKeyNames = {
    "TITLE", "ARTIST", "ALBUMARTIST", "ALBUM ARTIST", "ALBUM", "GENRE", "DATE", "YEAR", "ORIGINALDATE",
    "TRACKNUMBER", "TRACKTOTAL", "TOTALTRACKS", "DISCNUMBER", "DISCTOTAL", "TOTALDISCS", "COMPILATION"};

Key keyNamed(const TagLib::String& name) {
  for (std::size_t key = 0; key < kKeys; ++key) {
    if (name == kKeyNames[key]) return static_cast<Key>(key);
  }
  return kKeys;
}

// The first value of each key, as the front of the key's list in the file's property map
// would be; taken from where each type keeps its tags, without building that map.
class tagFields {
 public:
  // Notes `value` for `key` unless the key has a value already (the map lists values in the
  // order of the tag, and the first is the one read).
  void offer(Key key, const TagLib::String& value) {
    if (key < kKeys && !set_[key]) {
      set_[key] = true;
      values_[key] = value;
    }
  }
  void offer(Key key, const TagLib::StringList& values) {
    if (!values.isEmpty()) offer(key, values.front());
  }
  void offerAll(const TagLib::PropertyMap& properties) {
    for (std::size_t key = 0; key < kKeys; ++key) {
      const auto found = properties.find(kKeyNames[key]);
      if (found != properties.end()) offer(static_cast<Key>(key), found->second);
    }
  }
  // The text of the first of `keys` that has a value.
  std::string text(std::initializer_list<Key> keys) const {
    for (Key key : keys) {
      if (set_[key]) return cleanText(values_[key]);
    }
    return {};
  }

 private:
  std::array<bool, kKeys> set_{};
  std::array<TagLib::String, kKeys> values_;
};

// An ID3v2 tag's values as its property map has them: text frames under the keys of their
// frame ids (numeric genres named as ID3v1 names them), user text frames under their
// descriptions in capitals.
void offerId3v2(const TagLib::ID3v2::Tag& tag, tagFields& fields) {
  static constexpr std::array<std::pair<const char*, Key>, 10> kFrames = {{
      {"TIT2", kTitle}, {"TPE1", kArtist}, {"TPE2", kAlbumArtist}, {"TALB", kAlbum}, {"TCON", kGenre},
      {"TDRC", kDate}, {"TDOR", kOriginalDate}, {"TRCK", kTrackNumber}, {"TPOS", kDiscNumber},
      {"TCMP", kCompilation},
  }};
  for (TagLib::ID3v2::Frame* frame : tag.frameList()) {
    const TagLib::ByteVector& id = frame->frameID();
    if (id.isEmpty() || id[0] != 'T') continue;
    if (id == "TXXX") {
      const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
      if (user == nullptr) continue;
      const TagLib::StringList values = user->fieldList();
      if (values.size() > 1) fields.offer(keyNamed(user->description().upper()), values[1]);
      continue;
    }
    Key key = kKeys;
    for (const auto& [known, named] : kFrames) {
      if (id == known) key = named;
    }
    if (key == kKeys) continue;
    const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
    if (text == nullptr) continue;
    const TagLib::StringList values = text->fieldList();
    if (values.isEmpty()) continue;
    bool number = false;
    const int genre = key == kGenre ? values.front().toInt(&number) : 0;
    fields.offer(key, number ? TagLib::ID3v1::genre(genre) : values.front());
  }
}

// A Xiph comment's fields are its property map.
void offerXiph(const TagLib::Ogg::XiphComment& comment, tagFields& fields) {
  for (const auto& [name, values] : comment.fieldListMap()) fields.offer(keyNamed(name), values);
}

// An MP4 tag's items under the keys its property map gives them: numbers as "3/12" or "3",
// the compilation flag as "1" or "0".
void offerMp4(const TagLib::MP4::Tag& tag, tagFields& fields) {
  static constexpr std::array<std::pair<const char*, Key>, 6> kTexts = {{
      {"\251nam", kTitle}, {"\251ART", kArtist}, {"aART", kAlbumArtist}, {"\251alb", kAlbum},
      {"\251gen", kGenre}, {"\251day", kDate},
  }};
  const TagLib::MP4::ItemMap& items = tag.itemMap();
  for (const auto& [name, key] : kTexts) {
    const auto found = items.find(name);
    if (found != items.end()) fields.offer(key, found->second.toStringList());
  }
  const auto pair = [&](const char* name, Key key) {
    const auto found = items.find(name);
    if (found == items.end()) return;
    const auto numbers = found->second.toIntPair();
    fields.offer(key, numbers.second != 0 ? TagLib::String::number(numbers.first) + "/" + TagLib::String::number(numbers.second)
                                          : TagLib::String::number(numbers.first));
  };
  pair("trkn", kTrackNumber);
  pair("disk", kDiscNumber);
  if (const auto found = items.find("cpil"); found != items.end()) {
    fields.offer(kCompilation, TagLib::String(found->second.toBool() ? "1" : "0"));
  }
}

// The leading number of "3", "3/12" or " 03 "; 0 for none or one out of range.
int leadingNumber(std::string_view text) {
  text = platform::trimSpace(text);
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end != text.data() && number > 0 && number < 100000 ? number : 0;
}

// "3/12" -> 3 and 12; the total from its own keys when the number has none.
void readNumberPair(const tagFields& fields, Key key, std::initializer_list<Key> totalKeys, int& number,
                    int& total) {
  const std::string text = fields.text({key});
  number = leadingNumber(text);
  const auto slash = text.find('/');
  total = slash == std::string::npos ? 0 : leadingNumber(std::string_view(text).substr(slash + 1));
  if (total == 0) total = leadingNumber(fields.text(totalKeys));
}

bool isFrontOrOther(int type) { return type == 3 || type == 0; }  // "Front Cover", "Other"

bool hasId3FrontCover(TagLib::ID3v2::Tag* tag) {
  if (tag == nullptr) return false;
  for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
    auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (picture && isFrontOrOther(picture->type()) && !picture->picture().isEmpty()) return true;
  }
  return false;
}

template <typename Pictures>
bool hasFrontPicture(const Pictures& pictures) {
  for (const auto* picture : pictures) {
    if (isFrontOrOther(picture->type()) && !picture->data().isEmpty()) return true;
  }
  return false;
}

// The details from the tag's fields and the file's stream properties.
void readCommon(const TagLib::File& file, const tagFields& fields, trackDetails& details) {
  details.title = fields.text({kTitle});
  details.artist = fields.text({kArtist});
  details.albumArtist = fields.text({kAlbumArtist, kAlbumArtistSpaced});
  details.album = fields.text({kAlbum});
  details.genre = fields.text({kGenre});
  details.year = leadingNumber(fields.text({kDate, kYear, kOriginalDate}));
  if (details.year > 9999) details.year = 0;
  readNumberPair(fields, kTrackNumber, {kTrackTotal, kTotalTracks}, details.track, details.trackCount);
  readNumberPair(fields, kDiscNumber, {kDiscTotal, kTotalDiscs}, details.disc, details.discCount);
  const std::string compilation = platform::toLowerAscii(fields.text({kCompilation}));
  details.compilation = compilation == "1" || compilation == "true" || compilation == "yes";
  if (const TagLib::AudioProperties* audio = file.audioProperties()) {
    details.durationMs = std::max(0, audio->lengthInMilliseconds());
    details.bitrate = std::max(0, audio->bitrate());
    details.sampleRate = std::max(0, audio->sampleRate());
    details.channels = std::max(0, audio->channels());
  }
}

// The fields of a file whose tags are a union (the first tag that is not empty speaks for the
// file): `tag` when it holds anything, else the file's whole property map.
template <typename Tag, typename Offer>
tagFields fieldsOf(const TagLib::File& file, const Tag* tag, Offer offer) {
  tagFields fields;
  if (tag != nullptr && !tag->isEmpty()) {
    offer(*tag, fields);
  } else {
    fields.offerAll(file.properties());
  }
  return fields;
}

std::string wavCodec(const TagLib::RIFF::WAV::Properties* properties) {
  if (properties == nullptr) return {};
  const int bits = properties->bitsPerSample();
  switch (properties->format()) {
    case 1:
      if (bits == 8) return "pcm_u8";
      return bits > 0 ? "pcm_s" + std::to_string(bits) + "le" : "pcm";
    case 3: return bits == 64 ? "pcm_f64le" : "pcm_f32le";
    case 6: return "pcm_alaw";
    case 7: return "pcm_mulaw";
    default: return {};
  }
}

trackDetails readStream(TagLib::IOStream& stream, Kind kind) {
  silenceTagLib();
  trackDetails details;
  switch (kind) {
    case Kind::kMpeg:
    case Kind::kAdts: {
      // TagLib reads no ADTS frames: an .aac file gives its tags here and its stream properties
      // from FFprobe (the index asks it).
      TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), kind == Kind::kMpeg);
      if (!file.isValid()) return {};
      readCommon(file, fieldsOf(file, file.ID3v2Tag(), offerId3v2), details);
      details.frontCover = hasId3FrontCover(file.ID3v2Tag());
      if (kind == Kind::kAdts) {
        details.durationMs = details.bitrate = details.sampleRate = details.channels = 0;
      } else if (const auto* audio = file.audioProperties(); audio && details.durationMs > 0) {
        details.codec = "mp" + std::to_string(std::clamp(audio->layer(), 1, 3));
      }
      break;
    }
    case Kind::kMp4: {
      TagLib::MP4::File file(&stream);
      if (!file.isValid()) return {};
      tagFields fields;
      if (const TagLib::MP4::Tag* tag = file.tag()) offerMp4(*tag, fields);
      readCommon(file, fields, details);
      if (TagLib::MP4::Tag* tag = file.tag(); tag && tag->contains("covr")) {
        details.frontCover = !tag->item("covr").toCoverArtList().isEmpty();
      }
      if (const auto* audio = file.audioProperties()) {
        details.codec = audio->codec() == TagLib::MP4::Properties::AAC    ? "aac"
                        : audio->codec() == TagLib::MP4::Properties::ALAC ? "alac"
                                                                          : "";
      }
      break;
    }
    case Kind::kWav: {
      TagLib::RIFF::WAV::File file(&stream);
      if (!file.isValid()) return {};
      readCommon(file, fieldsOf(file, file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr, offerId3v2), details);
      details.frontCover = file.hasID3v2Tag() && hasId3FrontCover(file.ID3v2Tag());
      details.codec = wavCodec(file.audioProperties());
      break;
    }
    case Kind::kFlac: {
      TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance());
      if (!file.isValid()) return {};
      readCommon(file, fieldsOf(file, file.xiphComment(), offerXiph), details);
      details.frontCover = hasFrontPicture(file.pictureList()) ||
                           (file.hasXiphComment() && hasFrontPicture(file.xiphComment()->pictureList()));
      details.codec = "flac";
      break;
    }
    case Kind::kOgg: {
      // Vorbis, else Opus, else FLAC in Ogg: each type checks the stream's first packet.
      const auto readOgg = [&](auto& file, const char* codec) {
        if (!file.isValid()) return false;
        tagFields fields;
        if (const TagLib::Ogg::XiphComment* comment = file.tag()) offerXiph(*comment, fields);
        readCommon(file, fields, details);
        if (auto* tag = file.tag()) details.frontCover = hasFrontPicture(tag->pictureList());
        details.codec = codec;
        return true;
      };
      {
        TagLib::Ogg::Vorbis::File vorbis(&stream);
        if (readOgg(vorbis, "vorbis")) break;
      }
      stream.seek(0, TagLib::IOStream::Beginning);
      {
        TagLib::Ogg::Opus::File opus(&stream);
        if (readOgg(opus, "opus")) break;
      }
      stream.seek(0, TagLib::IOStream::Beginning);
      TagLib::Ogg::FLAC::File flac(&stream);
      if (!readOgg(flac, "flac")) return {};
      break;
    }
    case Kind::kNone:
      return {};
  }
  if (details.durationMs == 0) details.bitrate = 0;
  return details;
}

}  // namespace

bool isTaggedAudioName(std::string_view name) { return kindOf(name) != Kind::kNone; }

platform::Result<readFile> readTagsOf(const std::string& path) {
  auto file = platform::File::open(path);
  if (!file) return file.error();
  auto status = (*file)->status();
  if (!status) return status.error();
  readFile outcome;
  outcome.status = *status;
  // TagLib counts in long; a file beyond it is read as far as it reaches (its tags are at
  // its start or within that reach for every type read here).
  const long length = static_cast<long>(std::min<std::int64_t>(status->size, std::numeric_limits<long>::max()));
  ReadOnlyStream stream(**file, length, path);
  try {
    outcome.details = readStream(stream, kindOf(path));
  } catch (const std::exception&) {
    // Memory for a tag that claims more than the system gives, or TagLib's own refusal.
    outcome.details = {};
  }
  auto after = (*file)->status();
  if (!after || after->size != status->size || after->modTimeNanos != status->modTimeNanos) {
    outcome.details = {};
    outcome.changedWhileRead = true;
  }
  return outcome;
}

platform::Result<trackDetails> readTags(const std::string& path) {
  auto read = readTagsOf(path);
  if (!read) return read.error();
  return std::move(read->details);
}

trackDetails readTagsFromBytes(std::string_view bytes, std::string_view name) {
  TagLib::ByteVector data(bytes.data(), static_cast<unsigned int>(bytes.size()));
  TagLib::ByteVectorStream stream(data);
  try {
    return readStream(stream, kindOf(name));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace libraryindex
