#include "dataplane/segment_copy.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hoard {

namespace {
// Below this a copy is short enough that the destination lines are cheap to fetch, and a reader
// soon after may still find them in the cache.
constexpr size_t kStreamingBytes = size_t{64} << 10;
}  // namespace

void CopyIntoSegment(void* to, const void* from, size_t size)
{
    if (size == 0) {
        return;  // nothing to copy; the pointers may be null
    }
#if defined(__SSE2__)
    if (size >= kStreamingBytes) {
        auto* out = static_cast<uint8_t*>(to);
        const auto* in = static_cast<const uint8_t*>(from);
        // Up to the next 64-byte boundary of the destination the ordinary way.
        const size_t head = (64 - (reinterpret_cast<uintptr_t>(out) & 63)) & 63;
        std::memcpy(out, in, head);
        out += head;
        in += head;
        size -= head;
        const size_t lines = size / 64;
        for (size_t i = 0; i < lines; ++i, out += 64, in += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
        }
        std::memcpy(out, in, size - lines * 64);
        // Streaming stores are weakly ordered: fenced before anything that announces the bytes.
        _mm_sfence();
        return;
    }
#endif
    std::memcpy(to, from, size);
}

}  // namespace hoard
