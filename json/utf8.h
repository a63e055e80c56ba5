// UTF-8 sequences, as both the JSON writer and the reader judge them.
#ifndef NOCTWAKE_JSON_UTF8_H_
#define NOCTWAKE_JSON_UTF8_H_

#include <cstddef>

namespace noctwake {

// Length of the well-formed UTF-8 sequence of two to four bytes at p, or 0.
// Overlong forms, surrogates (U+D800..U+DFFF), code points above U+10FFFF and
// truncated sequences are all ill-formed; the caller then replaces one byte.
inline size_t utf8SequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;        // no overlong
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;  // no overlong
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;  // <= U+10FFFF
  return 0;  // a continuation byte, C0/C1 or F5..FF
}

}  // namespace noctwake

#endif  // NOCTWAKE_JSON_UTF8_H_
