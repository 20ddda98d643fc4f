#pragma once

// An append-only array in fixed-size chunks: growing never copies what is there and never
// reserves twice the memory, and clearing hands whole chunks straight back to the system (or
// keeps them for a refill).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

template<typename T, unsigned ChunkBits = 16>
class ChunkedArray
{
public:
    static constexpr std::uint32_t kChunk = 1u << ChunkBits;

    std::uint32_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    T& operator[](std::uint32_t i) { return m_chunks[i >> ChunkBits][i & (kChunk - 1)]; }
    const T& operator[](std::uint32_t i) const
    {
        return m_chunks[i >> ChunkBits][i & (kChunk - 1)];
    }

    // Makes room for one more element; may throw std::bad_alloc, leaving the array as it was.
    void reserveOne()
    {
        if ((m_size >> ChunkBits) < m_chunks.size())
            return;
        m_chunks.reserve(m_chunks.size() + 1);
        m_chunks.push_back(std::make_unique_for_overwrite<T[]>(kChunk));
    }

    // Needs room (reserveOne) first.
    T& pushBack(const T& value)
    {
        T& slot = (*this)[m_size];
        slot = value;
        ++m_size;
        return slot;
    }

    // keepChunks: the chunks stay for the elements added next (a rebuild fills them again
    // without faulting in fresh pages); trim gives back those left unused.
    void clear(bool keepChunks = false)
    {
        m_size = 0;
        if (keepChunks)
            return;
        m_chunks.clear();
        m_chunks.shrink_to_fit();
    }

    void trim()
    {
        const std::size_t used = (std::size_t(m_size) + kChunk - 1) >> ChunkBits;
        if (used < m_chunks.size())
            m_chunks.resize(used);
    }

private:
    std::vector<std::unique_ptr<T[]>> m_chunks;
    std::uint32_t m_size = 0;
};
