// The byte scans that the JSON reader and writer spend their time in.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace link_proto::scan {

// Index of the first byte at or after `i` that is a quote, a backslash or a control character,
// or, with `stop_at_non_ascii`, not ASCII; `size` when there is none.
template <bool stop_at_non_ascii>
inline std::size_t skip_until_special(const char* base, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(0x1F);
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    // Signed v < 0x20 also holds for bytes >= 0x80 (negative); unsigned v <= 0x1F holds exactly
    // when max(v, 0x1F) == 0x1F.
    const __m128i low = stop_at_non_ascii ? _mm_cmplt_epi8(v, space)
                                          : _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), low);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  for (; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(base[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80)) return i;
  }
  return size;
}

// The reader stops at every byte it must look at: quotes, backslashes, control characters and
// non-ASCII bytes (whose UTF-8 it checks).
inline std::size_t skip_plain(const char* base, std::size_t i, std::size_t size) {
  return skip_until_special<true>(base, i, size);
}

// The writer stops only at the bytes JSON requires to be escaped.
inline std::size_t skip_unescaped(const char* base, std::size_t i, std::size_t size) {
  return skip_until_special<false>(base, i, size);
}

}  // namespace link_proto::scan
