#pragma once

// The extras of segments (SegmentExtra), found by segment index. A load or an import makes them in
// increasing segment order: those go into two parallel arrays and are found by halving. One made
// for an earlier segment (by an edit) goes into a map. Private to the component.

#include "Str.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace xmldoc {

// What most segments do not need: another source, text of their own, edited content.
struct SegmentExtra
{
    std::uint32_t src = 0; // kNone: no original bytes, the text alone is written
    Str text;
    std::int32_t pieces = -1; // index into pieceLists once edited or merged
};

class SegmentExtras
{
public:
    const SegmentExtra* find(std::uint32_t segment) const
    {
        if (!m_segments.empty() && segment <= m_segments.back()) {
            const auto at = std::lower_bound(m_segments.begin(), m_segments.end(), segment);
            if (*at == segment)
                return &m_ordered[static_cast<std::size_t>(at - m_segments.begin())];
        }
        if (m_late.empty())
            return nullptr;
        const auto found = m_late.find(segment);
        return found == m_late.end() ? nullptr : &found->second;
    }
    SegmentExtra* find(std::uint32_t segment)
    {
        return const_cast<SegmentExtra*>(std::as_const(*this).find(segment));
    }
    // The segment's extra, made when it has none. A reference to one in the ordered arrays holds
    // until the next make.
    SegmentExtra& make(std::uint32_t segment)
    {
        if (SegmentExtra* found = find(segment))
            return *found;
        if (m_segments.empty() || segment > m_segments.back()) {
            m_segments.push_back(segment);
            try {
                m_ordered.emplace_back();
            } catch (...) {
                m_segments.pop_back();
                throw;
            }
            return m_ordered.back();
        }
        return m_late[segment];
    }

    // Those made in segment order; truncate() takes back the ones made after such a count.
    std::size_t orderedCount() const { return m_ordered.size(); }
    void truncate(std::size_t orderedCount)
    {
        m_ordered.resize(orderedCount);
        m_segments.resize(orderedCount);
    }
    std::size_t capacity() const { return m_ordered.capacity(); }
    // Room for more made in segment order, so that many are made without copying the arrays
    // (still growing by half again at least).
    void reserveMore(std::size_t more)
    {
        if (m_ordered.size() + more <= m_ordered.capacity())
            return;
        const std::size_t room = std::max(m_ordered.size() + more,
                                          m_ordered.capacity() + m_ordered.capacity() / 2);
        m_segments.reserve(room);
        m_ordered.reserve(room);
    }
    void shrinkToFit()
    {
        m_ordered.shrink_to_fit();
        m_segments.shrink_to_fit();
    }

private:
    std::vector<std::uint32_t> m_segments; // ascending
    std::vector<SegmentExtra> m_ordered;   // m_ordered[i] is segment m_segments[i]'s
    std::unordered_map<std::uint32_t, SegmentExtra> m_late;
};

} // namespace xmldoc
