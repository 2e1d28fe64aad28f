#ifndef TROVE_UTILS_TROVE_EXPORT_H
#define TROVE_UTILS_TROVE_EXPORT_H

// Marks what libtrove_kvc exports; everything else is hidden.
#define TROVE_EXPORT __attribute__((visibility("default")))

#endif  // TROVE_UTILS_TROVE_EXPORT_H
