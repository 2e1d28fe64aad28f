// Crc32c: CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of every record.
//
// Responsible for: computing CRC-32C with the SSE4.2 crc32 instruction (three interleaved streams
// combined with precomputed shift tables, after Mark Adler's crc32c.c) when the CPU has it, and
// with a slicing-by-8 table otherwise. Tables are built once, thread-safely, on first use; after
// that everything is read-only, so no lock is involved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace caskbox {

// Extends `crc` (0 for a fresh checksum) with `len` bytes at `data`.
uint32_t Crc32c(uint32_t crc, const void *data, size_t len);

// Copies `len` bytes from `src` to `dest` (not overlapping) and extends `crc` with them, like
// Crc32c(crc, src, len) followed by memcpy, but reading the bytes once where the CPU allows; there
// the bulk is stored around the cache (non-temporal stores), as suits a copy that will not be read
// back at once.
uint32_t Crc32cCopy(uint32_t crc, void *dest, const void *src, size_t len);

// The checksum of a piece moved `bytesAfter` bytes ahead of the end of a longer message: the
// checksum of a message made of pieces p1..pk is the XOR of Crc32cShift(Crc32c(0, p_i), bytes
// after p_i), whatever order the pieces are checksummed in (Crc32cShift(c, 0) == c).
uint32_t Crc32cShift(uint32_t crc, uint64_t bytesAfter);

// Runs the known-answer test ("123456789" -> 0xE3069283) and compares the hardware path with the
// table path; true when both agree.
bool Crc32cSelfTest();

}  // namespace caskbox
