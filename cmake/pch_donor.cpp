// The translation unit of a precompiled-header donor target: it only carries the header.
