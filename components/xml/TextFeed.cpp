/*
 * Converts a text given as UTF-8 or UTF-16 into UTF-8, in chunks that fit a caller's buffer,
 * turning each "\r" and "\r\n" into "\n" and remembering that a carriage return was seen. A feed
 * holds a view of its text and a read position, so repeated next calls continue where the last one
 * stopped. The comparing overload of next also reports how many first bytes of the output agree
 * with an older UTF-8 text. commonEnd counts how many last bytes of that older text the converted
 * text ends with, so a caller can isolate the changed middle. UTF-16 runs of ASCII without a
 * carriage return go through AVX2 or SSE2 loops, other units are converted one at a time, and
 * unpaired surrogates become '?'.
 */
#include "TextFeed.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define XMLDOC_AVX2 1
#endif

namespace xmldoc {

namespace {

#if defined(XMLDOC_AVX2)
// Runs of ASCII characters without a CR, thirty-two at a time where the processor has AVX2:
// every keystroke in the text box converts the whole of its text. Returns how many it took.
// With old, also compares what it writes with old (oldCount bytes) until they differ, in the
// same pass over memory: same gets how many first bytes it found equal.
__attribute__((target("avx2"))) std::size_t AsciiRunAvx2(const char16_t* in, std::size_t count,
                                                         char* out, const char* old,
                                                         std::size_t oldCount, std::size_t& same)
{
    // Each 16-bit unit is tested against 0xFF80, so any unit at or above 0x80 ends the run; below
    // that, the unsigned saturating pack keeps every unit exactly.
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF80));
    const __m256i cr = _mm256_set1_epi8('\r');
    constexpr std::size_t kAhead = 8192;
    std::size_t done = 0;
    bool comparing = old != nullptr;
    same = 0;
    // Only whole blocks of 32 units are taken, so the result is always a multiple of 32 and the
    // caller converts any remainder itself.
    while (done + 32 <= count) {
        // Both texts are far larger than the caches and read once: asked for a few kilobytes
        // ahead, they come in faster than the processor finds the pattern alone. A prefetch
        // past the end is harmless.
        _mm_prefetch(reinterpret_cast<const char*>(in + done) + kAhead, _MM_HINT_T0);
        // old holds one byte per character where in holds two, so half the distance ahead reaches
        // the same characters.
        if (comparing)
            _mm_prefetch(old + done + kAhead / 2, _MM_HINT_T0);
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 16));
        if (!_mm256_testz_si256(_mm256_or_si256(a, b), high))
            break;
        // packus works within each 128-bit half: the middle quarters change places back.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        const __m256i crs = _mm256_cmpeq_epi8(bytes, cr);
        // A block holding a CR is left whole to the scalar path, which rewrites it as "\n".
        if (!_mm256_testz_si256(crs, crs))
            break;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done), bytes);
        if (comparing) {
            // Comparison stops for good once old has fewer than 32 bytes left here; same then
            // stays at the last full block, and the caller's byte comparison resumes from there.
            comparing = done + 32 <= oldCount;
            if (comparing) {
                const __m256i was = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(old + done));
                const auto equal = static_cast<std::uint32_t>(
                    _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, was)));
                if (equal != 0xFFFFFFFFu) {
                    // ~equal has a bit for each differing byte and ctz finds the first: equal of
                    // 0x0000FFFF at done 64 means bytes 64 to 79 agree, so same becomes 80.
                    same = done + static_cast<std::size_t>(__builtin_ctz(~equal));
                    comparing = false;
                } else {
                    same = done + 32;
                }
            }
        }
        done += 32;
    }
    return done;
}

bool HasAvx2()
{
    // Queried once and kept in a function-local static, so later calls only read it.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

} // namespace

// Length of the common prefix of a and b over n bytes, zero when n is zero. If 6000 bytes first
// differ at 5000, the first 4096-byte stretch matches and mismatch inside the second returns 5000.
std::size_t commonStart(const char* a, const char* b, std::size_t n)
{
    // memcmp a stretch at a time, then byte by byte in the stretch that differs.
    constexpr std::size_t kStretch = 4096;
    std::size_t done = 0;
    while (done < n) {
        const std::size_t step = std::min(kStretch, n - done);
        if (std::memcmp(a + done, b + done, step) != 0)
            return static_cast<std::size_t>(std::mismatch(a + done, a + done + step, b + done).first
                                            - a);
        done += step;
    }
    return n;
}

TextFeed TextFeed::fromUtf8(std::string_view text)
{
    // Only a view is kept, so the text must outlive the feed and stay unchanged while it is read.
    TextFeed feed;
    feed.m_narrow = text;
    return feed;
}

TextFeed TextFeed::fromUtf16(std::u16string_view text)
{
    TextFeed feed;
    feed.m_utf16 = true;
    feed.m_wide = text;
    return feed;
}

std::size_t TextFeed::next(char* out, std::size_t room)
{
    std::size_t same = 0;
    // same is only a sink here; without old no comparison is made.
    return m_utf16 ? nextUtf16(out, room, nullptr, 0, same) : nextUtf8(out, room);
}

std::size_t TextFeed::next(char* out, std::size_t room, const char* old, std::size_t oldLength,
                           std::size_t& same)
{
    if (m_utf16)
        return nextUtf16(out, room, old, oldLength, same);
    const std::size_t n = nextUtf8(out, room);
    // The UTF-8 path compares after copying, over the bytes both have; same counts from the start
    // of out and of old.
    same = commonStart(out, old, std::min(n, oldLength));
    return n;
}

// Walking back over u"aé" against old "xé" matches é's two bytes C3 A9, then fails at 'a' against
// 'x', giving 2.
std::size_t TextFeed::commonEnd(const char* old, std::size_t oldLength) const
{
    std::size_t j = oldLength;
    if (!m_utf16) {
        std::size_t i = m_narrow.size();
        while (i > 0 && j > 0 && m_narrow[i - 1] == old[j - 1] && m_narrow[i - 1] != '\r') {
            --i;
            --j;
        }
        return oldLength - j;
    }
    const char16_t* in = m_wide.data();
    std::size_t i = m_wide.size();
    while (i > 0) {
        const char32_t c = in[i - 1];
        char bytes[4];
        std::size_t n = 0;
        std::size_t take = 1;
        // A CR may become "\n" or vanish into a following "\n", so no byte match past it holds;
        // the UTF-8 loop stops there too.
        if (c == '\r') {
            break;
        } else if (c < 0x80) {
            bytes[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xDC00 && c <= 0xDFFF && i >= 2 && in[i - 2] >= 0xD800
                   && in[i - 2] <= 0xDBFF) {
            const char32_t cp = 0x10000 + ((in[i - 2] - 0xD800) << 10) + (c - 0xDC00);
            bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
            take = 2;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            bytes[n++] = '?';
        } else {
            bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        // Stops when old has too few bytes left for this character or they differ, so j never goes
        // below zero.
        if (n > j || std::memcmp(bytes, old + j - n, n) != 0)
            break;
        j -= n;
        i -= take;
    }
    return oldLength - j;
}

std::size_t TextFeed::nextUtf8(char* out, std::size_t room)
{
    // A room of zero or an exhausted text gives zero bytes.
    const std::size_t n = std::min(room, m_narrow.size() - m_pos);
    const char* in = m_narrow.data() + m_pos;
    // Each call stops after its first CR. For "ab\r\ncd" the first call writes "ab\n", returns 3
    // and leaves the position at 'c'.
    const char* cr = static_cast<const char*>(std::memchr(in, '\r', n));
    if (!cr) {
        std::memcpy(out, in, n);
        m_pos += n;
        return n;
    }
    // Up to the CR, then one "\n" for "\r" or "\r\n".
    const auto before = static_cast<std::size_t>(cr - in);
    std::memcpy(out, in, before);
    out[before] = '\n';
    m_pos += before + 1;
    // The LF is looked for in the whole text, not just this chunk, so a "\r\n" split at the room
    // limit still yields one "\n".
    if (m_pos < m_narrow.size() && m_narrow[m_pos] == '\n')
        ++m_pos;
    m_sawCr = true;
    return before + 1;
}

std::size_t TextFeed::nextUtf16(char* out, std::size_t room, const char* old, std::size_t oldLength,
                                std::size_t& same)
{
    const char16_t* in = m_wide.data();
    const std::size_t n = m_wide.size();
    std::size_t pos = m_pos;
    std::size_t o = 0;
    // With old: out and old are known to agree on their first `same` bytes; what was written
    // after that is compared when next needed, or at the end.
    same = 0;
    // Without old, parted starts true and compareWritten does nothing.
    bool parted = old == nullptr;
    const auto compareWritten = [&] {
        const std::size_t upTo = std::min(o, oldLength);
        // Each call compares only bytes written since the last one, so the prefix is found in one
        // pass; once a difference is found parted stays true.
        if (!parted && same < upTo) {
            same += commonStart(out + same, old + same, upTo - same);
            parted = same < upTo;
        }
    };
#if defined(XMLDOC_AVX2)
    const bool avx2 = HasAvx2();
#endif
    // Four bytes are kept free because one step may write a four-byte sequence; with room under
    // four nothing is written and zero returned.
    while (pos < n && o + 4 <= room) {
#if defined(XMLDOC_AVX2)
        if (avx2 && pos + 32 <= n && o + 32 <= room) {
            // same must reach o before the vector run so that agreed, counted from o, can be added
            // to it.
            compareWritten();
            const bool comparing = !parted && o < oldLength;
            std::size_t agreed = 0;
            const std::size_t run = AsciiRunAvx2(in + pos, std::min(n - pos, room - o), out + o,
                                                 comparing ? old + o : nullptr,
                                                 comparing ? oldLength - o : 0, agreed);
            // If agreed is less than run, the next compareWritten finds the difference at once at
            // same and sets parted.
            if (comparing)
                same = o + agreed;
            pos += run;
            o += run;
            // A zero run, from a non-ASCII unit or CR in the first block, falls through to the
            // steps below, which always consume at least one unit.
            if (run > 0)
                continue;
        }
#endif
#if defined(__SSE2__)
        // Sixteen ASCII characters without a CR at a time: by far the most common case.
        if (pos + 16 <= n && o + 16 <= room) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos + 8));
            // -0x80 as 16 bits is 0xFF80, so every lane is zero only when all sixteen units are
            // under 0x80.
            const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(-0x80));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF) {
                const __m128i bytes = _mm_packus_epi16(a, b);
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))) == 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), bytes);
                    pos += 16;
                    o += 16;
                    continue;
                }
            }
        }
#endif
        const char32_t u = in[pos++];
        if (u < 0x80) {
            if (u == '\r') {
                m_sawCr = true;
                if (pos < n && in[pos] == u'\n')
                    ++pos;
                out[o++] = '\n';
            } else {
                out[o++] = static_cast<char>(u);
            }
        } else if (u < 0x800) {
            out[o++] = static_cast<char>(0xC0 | (u >> 6));
            out[o++] = static_cast<char>(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (u <= 0xDBFF && pos < n && in[pos] >= 0xDC00 && in[pos] <= 0xDFFF) {
                // D83D DE00 gives cp 0x1F600, written as F0 9F 98 80.
                const char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (in[pos++] - 0xDC00);
                out[o++] = static_cast<char>(0xF0 | (cp >> 18));
                out[o++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                // A high surrogate without a following low one, or a lone low one, becomes a
                // single '?'.
                out[o++] = '?';
            }
        } else {
            out[o++] = static_cast<char>(0xE0 | (u >> 12));
            out[o++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out[o++] = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    m_pos = pos;
    // Compares what the last steps wrote, so same covers this chunk's agreeing prefix on return.
    compareWritten();
    return o;
}

} // namespace xmldoc
