#pragma once

// The events of a load on their way from the parser to the listener: raised as they come, or
// collected by a parse on a second thread and raised on the loading thread. Private to the
// component.

#include "XMLKey.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xmldoc {

struct DocumentState;

// What the parser reports while it reads a file. depth counts the open elements, the new one
// included; a text segment's depth is its owner's.
class LoadEventSink
{
public:
    virtual ~LoadEventSink() = default;
    virtual void nodeAdded(std::size_t depth, XMLKey key, std::string_view name) = 0;
    virtual void textAdded(std::size_t depth, XMLKey key) = 0;
    virtual void progress(std::uint64_t done, std::uint64_t total) = 0;
};

// The bytes of a file that another thread is reading: the parse waits for them.
class ArrivingBytes
{
public:
    struct Ready
    {
        std::size_t bytes = 0; // in so far
        bool all = false;      // bytes is the file's size
    };
    // Memory that the records are expected to fill next, each range from its start.
    struct Room
    {
        const char* begin = nullptr;
        const char* end = nullptr;
    };
    using Rooms = std::array<Room, 8>;

    virtual ~ArrivingBytes() = default;
    // Blocks until at least wanted bytes are in, or all of them. Throws when the reading
    // failed or the parse is to stop.
    virtual Ready waitFor(std::size_t wanted) = 0;
    // Where the records will grow next: the reading thread, idle most of the time, takes the
    // page faults of that memory ahead of the parse. It never reads or writes the memory.
    virtual void roomAhead(const Rooms& /*rooms*/) {}
};

// Raises NodeAdded, TextAdded and the progress on the state's listener and progress callback,
// keeping the key texts of the open elements so that each parent is formatted once; or, for a
// listener that takes them, ItemLoaded with the keys of the open elements.
class EventRaiser final : public LoadEventSink
{
public:
    explicit EventRaiser(DocumentState& state);
    void nodeAdded(std::size_t depth, XMLKey key, std::string_view name) override;
    void textAdded(std::size_t depth, XMLKey key) override;
    void progress(std::uint64_t done, std::uint64_t total) override;

private:
    DocumentState& m_st;
    bool m_items = false;                // the listener takes ItemLoaded
    std::vector<std::string> m_keyTexts; // by depth - 1
    std::vector<XMLKey> m_keys;          // with m_items
};

// Parses path into state (which must be fresh) on a second thread, while the calling thread
// raises the events and the progress in the same order as a parse on one thread would, a batch
// behind. Nothing but the second thread touches state until this returns. An exception from the
// listener or the progress stops the parse and is rethrown; so is the parse's own failure, after
// the events that came before it. Without a second thread (none could be started), it parses on
// this one.
void parseFileWithEventsOnThisThread(DocumentState& state, const std::string& path);

} // namespace xmldoc
