#include "modules/logger/text_cut.h"

#include <cstring>

namespace {

bool continuation(char c) { return ((unsigned char)c & 0xC0) == 0x80; }

} // namespace

size_t utf8_cut_length(const char *text, size_t max) {
    size_t n = strnlen(text, max);
    if (n < max || text[n] == '\0') return n;
    // The byte after the cut continues a character: step back to that character's first byte.
    // A character has at most three continuation bytes; a longer run is not UTF-8, and is cut
    // where the bound falls.
    size_t back = 0;
    while (back < 3 && back < n && continuation(text[n - back])) back++;
    if (continuation(text[n - back])) return n;
    return n - back;
}

void utf8_copy_cut(char *dst, size_t cap, const char *src) {
    size_t n = utf8_cut_length(src, cap - 1);
    memmove(dst, src, n);
    memset(dst + n, 0, cap - n);
}
