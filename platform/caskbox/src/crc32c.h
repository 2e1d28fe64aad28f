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

// Runs the known-answer test ("123456789" -> 0xE3069283) and compares the hardware path with the
// table path; true when both agree.
bool Crc32cSelfTest();

}  // namespace caskbox
