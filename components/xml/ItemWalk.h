#pragma once

// The one walk over a subtree's items in document order. Private to the component.

#include "DocumentState.h"

#include <cstdint>
#include <vector>

namespace xmldoc {

// An element's items alternate: segment 0, child 1, segment 1, ..., child n, segment n. The
// walk gives them one at a time, depth first, without recursion (a document can be a million
// elements deep). The caller enters the top element and then each child it wants walked: a
// child not entered is passed over with its subtree. Each entered element carries the caller's
// Data (its key, a scope mark, ...), and its end is a Leave step.
struct NoData
{};

template<typename Data = NoData>
class ItemWalk
{
public:
    struct Step
    {
        enum Kind : std::uint8_t { Segment, Child, Leave };
        Kind kind = Segment;
        std::uint32_t item = 0; // a segment index, a child's element index, or the element left
    };

    explicit ItemWalk(const DocumentState& st)
        : m_st(st)
    {}

    // Its items come next, before the rest of the element being walked.
    void enter(std::uint32_t element, Data data = {})
    {
        m_stack.push_back({element, 0, std::move(data)});
    }

    // The next step; false once every entered element was left.
    bool next(Step& step)
    {
        if (m_leaving) {
            m_stack.pop_back();
            m_leaving = false;
        }
        if (m_stack.empty())
            return false;
        Frame& f = m_stack.back();
        if (f.item >= m_st.elements[f.element].itemCount) {
            m_leaving = true; // left at the next call: until then data() is the left element's
            step = {Step::Leave, f.element};
            return true;
        }
        step.item = m_st.items(f.element)[f.item];
        step.kind = f.item % 2 == 1 ? Step::Child : Step::Segment;
        ++f.item;
        return true;
    }

    // The element whose item the last step gave (or which it left), and its data. Valid until
    // the next enter.
    std::uint32_t element() const { return m_stack.back().element; }
    Data& data() { return m_stack.back().data; }
    // The position of that element's next item, to move it on past items handled together.
    std::uint32_t& position() { return m_stack.back().item; }
    // Its remaining items are passed over: the next step leaves it.
    void skipRest() { m_stack.back().item = m_st.elements[m_stack.back().element].itemCount; }

private:
    struct Frame
    {
        std::uint32_t element;
        std::uint32_t item; // the next of its items
        Data data;
    };
    const DocumentState& m_st;
    std::vector<Frame> m_stack;
    bool m_leaving = false;
};

// Sets or clears the alive flag of element, its subtree and their segments.
void setSubtreeAlive(DocumentState& st, std::uint32_t element, bool alive);

} // namespace xmldoc
