// UTF-8 validation and the byte scans that the JSON reader and writer spend their time in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace link_proto::utf8 {

// Length of the well-formed UTF-8 sequence that starts at p[0] (a byte >= 0x80), or 0 when it is
// ill-formed: overlong forms, surrogates, values above U+10FFFF and cut sequences are refused.
inline std::size_t sequence_length(const char* p, std::size_t avail) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  const auto cont = [&](std::size_t k) { return k < avail && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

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

// Whether all of [p, p + n) is well-formed UTF-8.
inline bool valid(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace link_proto::utf8
