// Band lookup shared by the drivers: a table of rows with inclusive upper bounds, in ascending
// order, searched from the first row.
#pragma once

#include <cstddef>

// The first row whose upper bound holds x, or null when x lies above the last band.
template <typename Row, size_t N>
const Row *band_of(const Row (&rows)[N], unsigned x) {
    for (const Row &row : rows)
        if (x <= row.upper) return &row;
    return nullptr;
}
