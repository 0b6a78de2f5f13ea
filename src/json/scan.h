#pragma once

#include <cstddef>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The scan for the bytes that end a run of plain string content, shared by the JSON
// reader, the pull reader and the writer: 16 bytes at a time where the processor allows.
namespace ovl::json {

// Which bytes a scan stops at besides the ones it names.
enum class StopAlso {
  kNothing,
  kControls,         // 0x00 to 0x1F
  kControlsAndHigh,  // 0x00 to 0x1F and 0x80 to 0xFF
};

// The offset of the first byte at or after `pos` that is one of `kStops` or in the class
// `kAlso`, or text.size() when there is none (also when `pos` is past the end).
template <StopAlso kAlso, unsigned char... kStops>
size_t FindStop(std::string_view text, size_t pos) {
  const size_t n = text.size();
#if defined(__SSE2__)
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    __m128i hit = _mm_setzero_si128();
    if constexpr (kAlso == StopAlso::kControls) {
      // max(v, 0x1F) == 0x1F exactly for the bytes up to 0x1F.
      const __m128i controls = _mm_set1_epi8(0x1F);
      hit = _mm_cmpeq_epi8(_mm_max_epu8(v, controls), controls);
    } else if constexpr (kAlso == StopAlso::kControlsAndHigh) {
      // As signed bytes, the bytes from 0x80 up are negative: one compare takes both.
      hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    }
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kStops))))), ...);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  for (; pos < n; ++pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (kAlso != StopAlso::kNothing && c < 0x20) return pos;
    if (kAlso == StopAlso::kControlsAndHigh && c >= 0x80) return pos;
    if (((c == kStops) || ...)) return pos;
  }
  return n;
}

}  // namespace ovl::json
