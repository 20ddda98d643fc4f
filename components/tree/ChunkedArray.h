#pragma once

// An append-only array in fixed-size chunks: growing never copies what is there and never
// reserves twice the memory, and clearing hands whole chunks straight back to the system.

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

    void clear()
    {
        m_chunks.clear();
        m_chunks.shrink_to_fit();
        m_size = 0;
    }

private:
    std::vector<std::unique_ptr<T[]>> m_chunks;
    std::uint32_t m_size = 0;
};
