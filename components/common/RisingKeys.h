#pragma once

// Keys that rise with the slots that hold them (the document's segments, the tree's nodes),
// kept in about a byte per slot.

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace keys {

// Each block of kBlock slots has a base, the key of its first slot; a slot keeps a byte, its
// step over that base. A key below its block's base or kFar or more above it is kept in a side
// map, its step kFar. The steps live with the caller's records (a byte spare in a node, or an
// array beside them): every call takes or gives a slot's step.
//
// Keys are set in the order of their slots: setting the key of a block's first slot sets the
// block's base, which the later slots of the block are stepped from.
template<typename Key>
class RisingKeys
{
public:
    static constexpr std::uint32_t kBlock = 64;
    static constexpr std::uint8_t kFar = 0xFF;

    // Slot, the next one, is added: the first slot of a block gives it base as its base. May
    // throw (memory) before any change; adding the same slot again changes nothing.
    void add(std::uint32_t slot, Key base)
    {
        if (slot / kBlock >= m_bases.size())
            m_bases.push_back(base);
    }

    // Gives slot (added) the key: the step to keep for it, given the step it kept before.
    std::uint8_t set(std::uint32_t slot, Key key, std::uint8_t before)
    {
        if (slot % kBlock == 0)
            m_bases[slot / kBlock] = key;
        if (before == kFar)
            m_far.erase(slot);
        const auto step = static_cast<std::int64_t>(key) - std::int64_t{m_bases[slot / kBlock]};
        if (step >= 0 && step < kFar)
            return static_cast<std::uint8_t>(step);
        m_far[slot] = key;
        return kFar;
    }

    Key get(std::uint32_t slot, std::uint8_t step) const
    {
        return step != kFar ? static_cast<Key>(m_bases[slot / kBlock] + step) : m_far.at(slot);
    }

    // The first slot in [first, last) whose key is not below key; last when there is none. The
    // keys there must not fall; stepOf(slot) gives a slot's step.
    template<typename StepOf>
    std::uint32_t lowerBound(std::uint32_t first, std::uint32_t last, Key key,
                             StepOf&& stepOf) const
    {
        while (first < last) {
            const std::uint32_t middle = first + (last - first) / 2;
            if (get(middle, stepOf(middle)) < key)
                first = middle + 1;
            else
                last = middle;
        }
        return first;
    }

    // Forgets the slots from count on. Throws nothing.
    void truncate(std::uint32_t count)
    {
        const std::size_t blocks = (std::size_t{count} + kBlock - 1) / kBlock;
        if (m_bases.size() > blocks)
            m_bases.resize(blocks);
        std::erase_if(m_far, [count](const auto& far) { return far.first >= count; });
    }

    // Room for count slots in all without a copy of the bases.
    void reserve(std::size_t count) { m_bases.reserve(count / kBlock + 1); }

    // Every slot forgotten and the memory given back.
    void clear()
    {
        std::vector<Key>().swap(m_bases);
        std::unordered_map<std::uint32_t, Key>().swap(m_far);
    }

    std::size_t farCount() const { return m_far.size(); }
    std::size_t blockCount() const { return m_bases.size(); }

private:
    std::vector<Key> m_bases;                     // by block
    std::unordered_map<std::uint32_t, Key> m_far; // by slot
};

} // namespace keys
