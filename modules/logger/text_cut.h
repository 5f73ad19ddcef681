// Cutting outside text to a byte bound without splitting a character: every text the controller
// publishes or logs stays valid UTF-8 when its source was.
#pragma once

#include <cstddef>

// The length of the longest prefix of text that holds at most max bytes and does not end inside
// a multi-byte UTF-8 character.
size_t utf8_cut_length(const char *text, size_t max);

// Copies src into dst of cap bytes (cap at least 1): at most cap - 1 bytes, cut as above, and a
// terminator; the rest of dst is cleared.
void utf8_copy_cut(char *dst, size_t cap, const char *src);
