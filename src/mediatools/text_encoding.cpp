/*
 * Picks the encoding name to report for a subtitle file, or an empty one. Bytes with a byte order
 * mark or well-formed UTF-8 return early, so the detector sees only bytes that fail both checks.
 * When detection fails it yields an empty name, which ends in the same fallback as the guesses
 * that are ruled out.
 */
#include "mediatools/text_encoding.h"

#include <uchardet/uchardet.h>

#include <memory>
#include <type_traits>

namespace mediatools {
namespace {

// Most subtitle files that are not Unicode are in this one.
constexpr std::string_view kFallbackEncoding = "CP1252";

// uchardet's guess for `bytes`; empty when it has none.
std::string detectedEncoding(std::string_view bytes) {
  const std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                                               &uchardet_delete);
  if (!detector) return {};
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return {};
  // Ends the input so that the detector settles on its guess; the name is read only after this.
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  // Copied because the detector that owns the name is deleted on return.
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      minimum = 0x80;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      minimum = 0x800;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      minimum = 0x10000;
      value = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end fails here, before text[i + k] could read past it.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // C3 A9 gives 3 * 64 + 0x29 = 0xE9 and passes; C0 AF gives 0x2F, under its minimum of 0x80, so
    // it is overlong.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string subtitleCharacterEncoding(std::string_view bytes) {
  // FF and FE never occur in UTF-8, so without this test marked UTF-16 would go to the detector.
  const bool marked = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
                      bytes.starts_with("\xFE\xFF");
  if (marked || isValidUtf8(bytes)) return {};
  const std::string detected = detectedEncoding(bytes);
  // "ASCII" and "UTF-8" cannot be right for bytes that are not UTF-8.
  if (detected.empty() || detected == "ASCII" || detected == "UTF-8" || detected == "ISO-8859-1" ||
      detected == "WINDOWS-1252") {
    return std::string(kFallbackEncoding);
  }
  return detected;
}

}  // namespace mediatools
