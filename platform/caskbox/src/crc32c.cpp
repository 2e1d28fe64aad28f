#include "crc32c.h"

#include <nmmintrin.h>

#include <cstring>
#include <mutex>

namespace caskbox {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;
constexpr size_t kLong = 8192;  // bytes per stream of the long interleaved loop
constexpr size_t kShort = 256;  // bytes per stream of the short interleaved loop

struct Tables {
    uint32_t slice[8][256];    // slicing-by-8 software tables
    uint32_t longShift[4][256];   // operator: append kLong zero bytes
    uint32_t shortShift[4][256];  // operator: append kShort zero bytes
    bool hardware = false;
};

uint32_t Gf2MatrixTimes(const uint32_t *mat, uint32_t vec) {
    uint32_t sum = 0;
    while (vec) {
        if (vec & 1) sum ^= *mat;
        vec >>= 1;
        ++mat;
    }
    return sum;
}

void Gf2MatrixSquare(uint32_t *square, const uint32_t *mat) {
    for (int n = 0; n < 32; n++) square[n] = Gf2MatrixTimes(mat, mat[n]);
}

// Operator matrix that appends `len` zero bytes (len a power of two) to a raw CRC register.
void ZerosOp(uint32_t *even, size_t len) {
    uint32_t odd[32];
    odd[0] = kPoly;
    uint32_t row = 1;
    for (int n = 1; n < 32; n++) {
        odd[n] = row;
        row <<= 1;
    }
    Gf2MatrixSquare(even, odd);  // 2 zero bits
    Gf2MatrixSquare(odd, even);  // 4 zero bits
    do {
        Gf2MatrixSquare(even, odd);
        len >>= 1;
        if (len == 0) return;
        Gf2MatrixSquare(odd, even);
        len >>= 1;
    } while (len);
    for (int n = 0; n < 32; n++) even[n] = odd[n];
}

void BuildShift(uint32_t table[4][256], size_t len) {
    uint32_t op[32];
    ZerosOp(op, len);
    for (uint32_t n = 0; n < 256; n++) {
        table[0][n] = Gf2MatrixTimes(op, n);
        table[1][n] = Gf2MatrixTimes(op, n << 8);
        table[2][n] = Gf2MatrixTimes(op, n << 16);
        table[3][n] = Gf2MatrixTimes(op, n << 24);
    }
}

uint32_t Shift(const uint32_t table[4][256], uint32_t crc) {
    return table[0][crc & 0xff] ^ table[1][(crc >> 8) & 0xff] ^ table[2][(crc >> 16) & 0xff] ^
           table[3][crc >> 24];
}

const Tables &GetTables() {
    static Tables *tables = [] {
        auto *t = new Tables();
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t crc = n;
            for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ kPoly : crc >> 1;
            t->slice[0][n] = crc;
        }
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t crc = t->slice[0][n];
            for (int k = 1; k < 8; k++) {
                crc = t->slice[0][crc & 0xff] ^ (crc >> 8);
                t->slice[k][n] = crc;
            }
        }
        BuildShift(t->longShift, kLong);
        BuildShift(t->shortShift, kShort);
        __builtin_cpu_init();
        t->hardware = __builtin_cpu_supports("sse4.2");
        return t;
    }();
    return *tables;
}

// Raw register update (no pre/post inversion), software.
uint32_t SoftwareRaw(const Tables &t, uint32_t crc, const unsigned char *p, size_t len) {
    while (len && (reinterpret_cast<uintptr_t>(p) & 7)) {
        crc = t.slice[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
        --len;
    }
    while (len >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        word ^= crc;
        crc = t.slice[7][word & 0xff] ^ t.slice[6][(word >> 8) & 0xff] ^
              t.slice[5][(word >> 16) & 0xff] ^ t.slice[4][(word >> 24) & 0xff] ^
              t.slice[3][(word >> 32) & 0xff] ^ t.slice[2][(word >> 40) & 0xff] ^
              t.slice[1][(word >> 48) & 0xff] ^ t.slice[0][word >> 56];
        p += 8;
        len -= 8;
    }
    while (len--) crc = t.slice[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

// Three interleaved crc32 streams of `block` bytes each, combined with the shift tables.
__attribute__((target("sse4.2"))) void Interleaved(uint64_t &crc0, const unsigned char *&p, size_t &len,
                                                     size_t block, const uint32_t shift[4][256]) {
    while (len >= block * 3) {
        uint64_t crc1 = 0, crc2 = 0;
        const unsigned char *end = p + block;
        do {
            uint64_t a, b, c;
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + block, 8);
            std::memcpy(&c, p + 2 * block, 8);
            crc0 = _mm_crc32_u64(crc0, a);
            crc1 = _mm_crc32_u64(crc1, b);
            crc2 = _mm_crc32_u64(crc2, c);
            p += 8;
        } while (p < end);
        crc0 = Shift(shift, static_cast<uint32_t>(crc0)) ^ crc1;
        crc0 = Shift(shift, static_cast<uint32_t>(crc0)) ^ crc2;
        p += 2 * block;
        len -= 3 * block;
    }
}

__attribute__((target("sse4.2"))) uint32_t HardwareRaw(const Tables &t, uint32_t crc32,
                                                        const unsigned char *p, size_t len) {
    uint64_t crc0 = crc32;
    while (len && (reinterpret_cast<uintptr_t>(p) & 7)) {
        crc0 = _mm_crc32_u8(static_cast<uint32_t>(crc0), *p++);
        --len;
    }
    Interleaved(crc0, p, len, kLong, t.longShift);
    Interleaved(crc0, p, len, kShort, t.shortShift);
    while (len >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        crc0 = _mm_crc32_u64(crc0, word);
        p += 8;
        len -= 8;
    }
    while (len--) crc0 = _mm_crc32_u8(static_cast<uint32_t>(crc0), *p++);
    return static_cast<uint32_t>(crc0);
}

}  // namespace

uint32_t Crc32c(uint32_t crc, const void *data, size_t len) {
    const Tables &t = GetTables();
    const auto *p = static_cast<const unsigned char *>(data);
    uint32_t raw = ~crc;
    raw = t.hardware ? HardwareRaw(t, raw, p, len) : SoftwareRaw(t, raw, p, len);
    return ~raw;
}

bool Crc32cSelfTest() {
    const Tables &t = GetTables();
    const char *check = "123456789";
    if (Crc32c(0, check, 9) != 0xE3069283u) return false;
    if (!t.hardware) return true;
    // Compare both paths on a buffer long enough for the interleaved loops, at odd alignments.
    static unsigned char buf[3 * kLong * 2 + 777];
    uint32_t x = 12345;
    for (auto &b : buf) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    for (size_t start : {0, 1, 5}) {
        for (size_t len : {size_t(0), size_t(7), size_t(800), size_t(3 * kLong + 13), sizeof(buf) - 8}) {
            uint32_t hw = ~HardwareRaw(t, ~0u, buf + start, len);
            uint32_t sw = ~SoftwareRaw(t, ~0u, buf + start, len);
            if (hw != sw) return false;
        }
    }
    // Incremental use must equal one pass.
    uint32_t whole = Crc32c(0, buf, 10000);
    uint32_t parts = Crc32c(Crc32c(0, buf, 4321), buf + 4321, 10000 - 4321);
    return whole == parts;
}

}  // namespace caskbox
