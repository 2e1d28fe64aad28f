#include "crc32c.h"

#include <immintrin.h>
#include <nmmintrin.h>

#include <cstring>
#include <mutex>
#include <vector>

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
    bool folding = false;         // AVX-512 VPCLMULQDQ folding path usable (and self-tested)
    // Folding constants, bit-reflected 64-bit encodings of x^(64+D-1) mod P and x^(D-1) mod P
    // for the fold distances D used below.
    uint64_t fold2048[2], fold512[2], fold384[2], fold256[2], fold128[2];
};

// x^n mod P (P = 0x1EDC6F41, the normal form of the CRC-32C polynomial), as a normal polynomial.
uint32_t XPowMod(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r & (1ull << 32)) r ^= 0x11EDC6F41ull;
    }
    return static_cast<uint32_t>(r);
}

// Bit-reflected 64-bit encoding (coefficient of x^d at bit 63 - d) of a polynomial of degree < 32.
uint64_t Reflect64(uint32_t poly) {
    uint64_t out = 0;
    for (int d = 0; d < 32; d++)
        if (poly & (1u << d)) out |= 1ull << (63 - d);
    return out;
}

// Constants that move a 128-bit chunk D bits further along the message: with the chunk's low
// qword H (degrees 127..64) and high qword L (degrees 63..0), chunk * x^D == H * x^(64+D) + L * x^D,
// and a carry-less product of two reflected values comes out one degree low, hence the "- 1".
void FoldConstants(uint64_t out[2], unsigned bits) {
    out[0] = Reflect64(XPowMod(64 + bits - 1));
    out[1] = Reflect64(XPowMod(bits - 1));
}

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

uint32_t SoftwareRaw(const Tables &t, uint32_t crc, const unsigned char *p, size_t len);
#define CASK_FOLD_TARGET __attribute__((target("sse4.2,pclmul,avx512f,avx512bw,avx512vl,vpclmulqdq")))
template <bool kCopy>
CASK_FOLD_TARGET uint32_t FoldingRaw(const Tables &t, uint32_t crc, const unsigned char *p, size_t len,
                                     unsigned char *out);

// The folding path is used only after it matched the table path on sample data here.
bool FoldingAgrees(const Tables &t) {
    std::vector<unsigned char> buf(8192 + 64);
    uint32_t x = 987654321;
    for (auto &b : buf) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    for (size_t start : {0, 3}) {
        for (size_t len : {256, 512, 768, 1024, 4096, 8192}) {
            for (uint32_t init : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                if (FoldingRaw<false>(t, init, buf.data() + start, len, nullptr) !=
                    SoftwareRaw(t, init, buf.data() + start, len))
                    return false;
            }
        }
    }
    return true;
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
        FoldConstants(t->fold2048, 2048);
        FoldConstants(t->fold512, 512);
        FoldConstants(t->fold384, 384);
        FoldConstants(t->fold256, 256);
        FoldConstants(t->fold128, 128);
        __builtin_cpu_init();
        t->hardware = __builtin_cpu_supports("sse4.2");
        t->folding = t->hardware && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                     __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq") &&
                     __builtin_cpu_supports("pclmul");
        if (t->folding && !FoldingAgrees(*t)) t->folding = false;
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


CASK_FOLD_TARGET inline __m512i Fold512(__m512i acc, __m512i k) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11));
}

CASK_FOLD_TARGET inline __m128i Fold128(__m128i acc, const uint64_t k[2]) {
    __m128i kk = _mm_set_epi64x(static_cast<long long>(k[1]), static_cast<long long>(k[0]));
    return _mm_xor_si128(_mm_clmulepi64_si128(acc, kk, 0x00), _mm_clmulepi64_si128(acc, kk, 0x11));
}

// Loads the 64 bytes at p + at; with kCopy also stores them at out + at (64-byte aligned) with a
// non-temporal store. Without kCopy `out` is null and no address is formed from it (an offset
// applied to a null pointer is undefined).
template <bool kCopy>
CASK_FOLD_TARGET inline __m512i Load(const unsigned char *p, unsigned char *out, size_t at) {
    const __m512i v = _mm512_loadu_si512(p + at);
    if constexpr (kCopy) _mm512_stream_si512(reinterpret_cast<__m512i *>(out + at), v);
    return v;
}

// Raw register update over a multiple of 256 bytes (at least 256): four 512-bit accumulators
// (sixteen 128-bit lanes) fold forward 2048 bits per 256-byte step; the lanes are then folded into
// one 128-bit chunk, whose CRC the crc32 instruction computes. With kCopy the bytes are also
// written to `out` (64-byte aligned) from the registers they were loaded into, so a copy costs no
// second read; the caller fences the non-temporal stores.
template <bool kCopy>
CASK_FOLD_TARGET uint32_t FoldingRaw(const Tables &t, uint32_t crc, const unsigned char *p, size_t len,
                                     unsigned char *out) {
    __m512i x0 = Load<kCopy>(p, out, 0);
    __m512i x1 = Load<kCopy>(p, out, 64);
    __m512i x2 = Load<kCopy>(p, out, 128);
    __m512i x3 = Load<kCopy>(p, out, 192);
    x0 = _mm512_xor_si512(x0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    p += 256;
    if constexpr (kCopy) out += 256;
    len -= 256;
    const __m512i k2048 = _mm512_set4_epi64(static_cast<long long>(t.fold2048[1]), static_cast<long long>(t.fold2048[0]),
                                            static_cast<long long>(t.fold2048[1]), static_cast<long long>(t.fold2048[0]));
    while (len >= 256) {
        x0 = _mm512_xor_si512(Fold512(x0, k2048), Load<kCopy>(p, out, 0));
        x1 = _mm512_xor_si512(Fold512(x1, k2048), Load<kCopy>(p, out, 64));
        x2 = _mm512_xor_si512(Fold512(x2, k2048), Load<kCopy>(p, out, 128));
        x3 = _mm512_xor_si512(Fold512(x3, k2048), Load<kCopy>(p, out, 192));
        p += 256;
        if constexpr (kCopy) out += 256;
        len -= 256;
    }
    const __m512i k512 = _mm512_set4_epi64(static_cast<long long>(t.fold512[1]), static_cast<long long>(t.fold512[0]),
                                           static_cast<long long>(t.fold512[1]), static_cast<long long>(t.fold512[0]));
    x1 = _mm512_xor_si512(x1, Fold512(x0, k512));
    x2 = _mm512_xor_si512(x2, Fold512(x1, k512));
    x3 = _mm512_xor_si512(x3, Fold512(x2, k512));
    alignas(64) unsigned char lanes[64];  // (the extract intrinsic trips a GCC 12 warning)
    _mm512_store_si512(lanes, x3);
    __m128i l0 = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes));
    __m128i l1 = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes + 16));
    __m128i l2 = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes + 32));
    __m128i l3 = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes + 48));
    l3 = _mm_xor_si128(l3, Fold128(l0, t.fold384));
    l3 = _mm_xor_si128(l3, Fold128(l1, t.fold256));
    l3 = _mm_xor_si128(l3, Fold128(l2, t.fold128));
    uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(l3));
    uint64_t hi = static_cast<uint64_t>(_mm_extract_epi64(l3, 1));
    return static_cast<uint32_t>(_mm_crc32_u64(_mm_crc32_u64(0, lo), hi));
}

// a * b modulo the polynomial, both bit-reflected (bit 31 is x^0).
uint32_t MultModP(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the polynomial, k = 0..63, reflected.
struct PowerTable {
    uint32_t x2k[64];
    PowerTable() {
        uint32_t p = 1u << 30;  // x^1
        for (uint32_t &entry : x2k) {
            entry = p;
            p = MultModP(p, p);
        }
    }
};

}  // namespace

uint32_t Crc32cShift(uint32_t crc, uint64_t bytesAfter) {
    static const PowerTable table;
    // x^(8 * bytesAfter): bit k of bytesAfter contributes x^(2^(k + 3)).
    uint32_t power = 1u << 31;  // x^0
    for (unsigned k = 3; bytesAfter != 0 && k < 64; bytesAfter >>= 1, k++) {
        if (bytesAfter & 1) power = MultModP(table.x2k[k], power);
    }
    return MultModP(power, crc);
}

uint32_t Crc32c(uint32_t crc, const void *data, size_t len) {
    const Tables &t = GetTables();
    const auto *p = static_cast<const unsigned char *>(data);
    uint32_t raw = ~crc;
    if (t.folding && len >= 1024) {
        size_t bulk = len & ~static_cast<size_t>(255);
        raw = FoldingRaw<false>(t, raw, p, bulk, nullptr);
        p += bulk;
        len -= bulk;
    }
    raw = t.hardware ? HardwareRaw(t, raw, p, len) : SoftwareRaw(t, raw, p, len);
    return ~raw;
}

uint32_t Crc32cCopy(uint32_t crc, void *dest, const void *src, size_t len) {
    const Tables &t = GetTables();
    const auto *p = static_cast<const unsigned char *>(src);
    auto *out = static_cast<unsigned char *>(dest);
    uint32_t raw = ~crc;
    if (t.folding && len >= 1024) {
        // The destination is brought to a 64-byte boundary first, so that the bulk goes out with
        // non-temporal stores: they skip reading each destination line before overwriting it (a
        // third of a copy's memory traffic) and leave the cache alone, and memory bandwidth is
        // what a copy of a value fresh from the disk waits for.
        const size_t head = (64 - reinterpret_cast<uintptr_t>(out) % 64) % 64;
        if (head > 0) {
            std::memcpy(out, p, head);
            raw = HardwareRaw(t, raw, p, head);
            p += head;
            out += head;
            len -= head;
        }
        size_t bulk = len & ~static_cast<size_t>(255);
        raw = FoldingRaw<true>(t, raw, p, bulk, out);
        _mm_sfence();  // the stores are in place before anyone is told the copy is done
        p += bulk;
        out += bulk;
        len -= bulk;
    }
    if (len > 0) std::memcpy(out, p, len);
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
    // The dispatching entry point (folding path for long inputs) against the table path.
    for (size_t start : {0, 1, 5}) {
        for (size_t len : {size_t(1023), size_t(1024), size_t(1300), size_t(4096 + 7), size_t(3 * kLong + 13),
                           sizeof(buf) - 8}) {
            if (Crc32c(0, buf + start, len) != ~SoftwareRaw(t, ~0u, buf + start, len)) return false;
        }
    }
    // Incremental use must equal one pass.
    uint32_t whole = Crc32c(0, buf, 10000);
    uint32_t parts = Crc32c(Crc32c(0, buf, 4321), buf + 4321, 10000 - 4321);
    return whole == parts;
}

}  // namespace caskbox
