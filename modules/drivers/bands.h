// Band lookup shared by the drivers: a table of rows with inclusive upper bounds, in ascending
// order, searched from the first row.
#pragma once

#include <cstddef>

// The first of the n rows whose upper bound holds x, or null when x lies above the last band.
template <typename Row>
const Row *band_of(const Row *rows, size_t n, unsigned x) {
    for (size_t i = 0; i < n; i++)
        if (x <= rows[i].upper) return &rows[i];
    return nullptr;
}

template <typename Row, size_t N>
const Row *band_of(const Row (&rows)[N], unsigned x) {
    return band_of(rows, N, x);
}
