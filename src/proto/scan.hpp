// The byte scans that the JSON reader and writer spend their time in.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace link_proto::scan {

// Whether `c` is a quote, a backslash or a control character, or, with `stop_at_non_ascii`, a
// byte that is not ASCII.
template <bool stop_at_non_ascii>
inline bool is_special(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80);
}

// One bit per byte of the 16 at `p`, set for the bytes is_special marks.
template <bool stop_at_non_ascii>
inline unsigned special_mask(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed v < 0x20 also holds for bytes >= 0x80 (negative); unsigned v <= 0x1F holds exactly
  // when max(v, 0x1F) == 0x1F.
  const __m128i limit = _mm_set1_epi8(0x1F);
  const __m128i low = stop_at_non_ascii ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                                        : _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit);
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      low);
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
  unsigned mask = 0;
  for (unsigned k = 0; k < 16; ++k)
    if (is_special<stop_at_non_ascii>(static_cast<unsigned char>(p[k]))) mask |= 1u << k;
  return mask;
#endif
}

// Index of the first byte at or after `i` that special_mask marks; `size` when there is none.
template <bool stop_at_non_ascii>
inline std::size_t skip_until_special(const char* base, std::size_t i, std::size_t size) {
  for (; i + 16 <= size; i += 16) {
    const unsigned mask = special_mask<stop_at_non_ascii>(base + i);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  for (; i < size; ++i)
    if (is_special<stop_at_non_ascii>(static_cast<unsigned char>(base[i]))) return i;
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
