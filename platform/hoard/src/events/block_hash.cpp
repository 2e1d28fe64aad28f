/*
 * Turns a key into the block hash its events carry, trying three readings in order: all decimal
 * digits, then hexadecimal, then a 64-bit hash of the bytes. Each path fills both low64 and a
 * lower-case hex string of the same value.
 */
#include "events/block_hash.h"

#include <vector>

namespace hoard::events {
namespace {

constexpr size_t kMaxDecimalDigits = 78;
constexpr size_t kMaxHexDigits = 64;
constexpr size_t kMinBareHexDigits = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digits of a hexadecimal key, or empty when the key is not one.
std::string_view HexDigitsOf(std::string_view key)
{
    // A bare "0x" (size 2) is not treated as prefixed. It falls to the unprefixed rules, where the
    // x is not a hex digit.
    const bool prefixed = key.size() > 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X');
    const std::string_view digits = prefixed ? key.substr(2) : key;
    if (digits.empty() || digits.size() > kMaxHexDigits) return {};
    bool letter = false;
    for (char c : digits) {
        if (HexValue(c) < 0) return {};
        letter = letter || !IsDecimal(c);
    }
    // Without the prefix, a key needs 16 or more digits and at least one letter. So "deadbeef",
    // with only 8 digits, is hashed instead.
    if (!prefixed && (digits.size() < kMinBareHexDigits || !letter)) return {};
    return digits;
}

BlockHash FromHex(std::string_view digits)
{
    BlockHash hash;
    hash.hex.reserve(digits.size());
    for (char c : digits) {
        const int v = HexValue(c);
        hash.hex.push_back(kHexDigits[v]);
        // Shifting in four bits per digit keeps only the last 16 digits in low64. hex keeps every
        // digit, with upper case folded to lower.
        hash.low64 = (hash.low64 << 4) | static_cast<uint64_t>(v);
    }
    return hash;
}

BlockHash FromDecimal(std::string_view digits)
{
    // Little-endian 32-bit limbs of the value, grown digit by digit.
    std::vector<uint32_t> limbs{0};
    for (char c : digits) {
        uint64_t carry = static_cast<uint64_t>(c - '0');
        for (uint32_t& limb : limbs) {
            const uint64_t v = static_cast<uint64_t>(limb) * 10 + carry;
            limb = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        // A carry out of the top limb starts a new limb. Example: "4294967296" (2^32) overflows
        // the single limb and leaves limbs [0, 1], low64 2^32 and hex "100000000".
        if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
    }
    BlockHash hash;
    hash.low64 = limbs[0] | (limbs.size() > 1 ? static_cast<uint64_t>(limbs[1]) << 32 : 0);
    for (auto limb = limbs.rbegin(); limb != limbs.rend(); ++limb) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            const char digit = kHexDigits[(*limb >> shift) & 0xf];
            if (hash.hex.empty() && digit == '0') continue;  // no leading zeros
            hash.hex.push_back(digit);
        }
    }
    // A key of zeros such as "000" gives hex "0".
    if (hash.hex.empty()) hash.hex.push_back('0');
    return hash;
}

BlockHash Hashed(std::string_view key)
{
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a 64
    for (unsigned char c : key) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    // FNV's low bits mix poorly for short keys: finish with the splitmix64 mixer.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    BlockHash hash;
    hash.low64 = h;
    hash.hex.resize(16);
    // The string is filled from its last character while h is shifted down, so hex is always
    // exactly 16 zero-padded digits.
    for (int i = 15; i >= 0; --i, h >>= 4) {
        hash.hex[static_cast<size_t>(i)] = kHexDigits[h & 0xf];
    }
    return hash;
}

}  // namespace

BlockHash BlockHashOfKey(std::string_view key)
{
    // The decimal test comes first, so an all-digit key of 16 or more digits is read as a decimal
    // number, never as bare hex.
    if (!key.empty() && key.size() <= kMaxDecimalDigits) {
        bool decimal = true;
        for (char c : key) decimal = decimal && IsDecimal(c);
        if (decimal) return FromDecimal(key);
    }
    const std::string_view hex = HexDigitsOf(key);
    if (!hex.empty()) return FromHex(hex);
    return Hashed(key);
}

}  // namespace hoard::events
