#include "LoadEvents.h"

#include "DocumentState.h"
#include "FileReader.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <sys/mman.h>
#include <unistd.h>

namespace xmldoc {

EventRaiser::EventRaiser(DocumentState& state)
    : m_st(state)
    , m_items(state.listener != nullptr && state.listener->TakesLoadedItems())
{}

void EventRaiser::nodeAdded(std::size_t depth, XMLKey key, std::string_view name)
{
    static const std::string kNoParent;
    if (m_items) {
        m_keys.resize(depth);
        m_keys[depth - 1] = key;
        if (m_st.listener)
            m_st.listener->ItemLoaded({key, depth > 1 ? m_keys[depth - 2] : 0, true, name});
        return;
    }
    m_keyTexts.resize(depth);
    m_keyTexts[depth - 1] = m_st.keyText(key);
    m_st.nodeAdded(depth > 1 ? m_keyTexts[depth - 2] : kNoParent, xmlChild, key, name);
}

void EventRaiser::textAdded(std::size_t depth, XMLKey key)
{
    if (m_items) {
        if (m_st.listener)
            m_st.listener->ItemLoaded({key, m_keys[depth - 1], false, {}});
        return;
    }
    m_st.textAdded(m_keyTexts[depth - 1], xmlChild, key);
}

void EventRaiser::progress(std::uint64_t done, std::uint64_t total)
{
    if (m_st.progress)
        m_st.progress(done, total);
}

namespace {

// Faults in the whole pages of [begin, end) as a write would, leaving their contents alone.
// Only a hint: where the system cannot, the first write takes the faults as usual.
void faultIn(const char* begin, const char* end)
{
#if defined(MADV_POPULATE_WRITE)
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
    if (from < to)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)end;
#endif
}

// Events collected on the parsing thread, and the progress reached after them.
struct Batch
{
    static constexpr std::uint32_t kText = 0xFFFFFFFFu; // nameLen of a text segment
    struct Event
    {
        XMLKey key;
        std::uint32_t depth;
        std::uint32_t nameOff; // into names
        std::uint32_t nameLen;
    };
    std::vector<Event> events;
    std::string names;
    bool hasProgress = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    void clear()
    {
        events.clear();
        names.clear();
        hasProgress = false;
    }
};

// Thrown on the parsing thread once the loading thread has given up.
struct Abandoned
{};

// Hands batches from the parsing thread to the loading thread. A bounded ring: the parser waits
// when the listener falls behind, so the events in flight take a few megabytes at most.
class BatchQueue final : public LoadEventSink, public ArrivingBytes
{
public:
    BatchQueue() { m_filling = newBatch(); }

    // --- The parsing thread ------------------------------------------------------------------
    void nodeAdded(std::size_t depth, XMLKey key, std::string_view name) override
    {
        Batch& b = *m_filling;
        b.events.push_back({key, static_cast<std::uint32_t>(depth),
                            static_cast<std::uint32_t>(b.names.size()),
                            static_cast<std::uint32_t>(name.size())});
        b.names.append(name);
        if (b.events.size() >= kEventsPerBatch)
            publish();
    }
    void textAdded(std::size_t depth, XMLKey key) override
    {
        m_filling->events.push_back({key, static_cast<std::uint32_t>(depth), 0, Batch::kText});
        if (m_filling->events.size() >= kEventsPerBatch)
            publish();
    }
    void progress(std::uint64_t done, std::uint64_t total) override
    {
        m_filling->hasProgress = true;
        m_filling->done = done;
        m_filling->total = total;
        publish();
    }
    // The parse ended (failure: how); allocates nothing, so it cannot fail itself.
    void finish(std::exception_ptr failure) noexcept
    {
        std::unique_lock lock(m_mutex);
        waitForSpace(lock);
        if (!m_abandoned && !m_filling->events.empty())
            push(std::move(m_filling));
        m_failure = std::move(failure);
        m_finished = true;
        m_filled.notify_one();
    }

    void roomAhead(const Rooms& rooms) override
    {
        const std::lock_guard lock(m_mutex);
        m_rooms = rooms;
        m_roomsNew = true;
    }

    Ready waitFor(std::size_t wanted) override
    {
        std::unique_lock lock(m_mutex);
        const auto enough = [&] {
            return m_abandoned || m_readFailure || m_allIn || m_bytesIn >= wanted;
        };
        if (!enough()) {
            m_parserWaitsForBytes = true;
            m_bytesArrived.wait(lock, enough);
            m_parserWaitsForBytes = false;
        }
        if (m_abandoned)
            throw Abandoned{};
        if (m_readFailure)
            std::rethrow_exception(m_readFailure);
        return {m_bytesIn, m_allIn};
    }

    // --- The loading thread ------------------------------------------------------------------
    // Raises every batch until the parse finished, then rethrows its failure. readMore, while
    // it returns true, reads the next piece of the file between batches.
    void raiseAll(EventRaiser& raiser, const std::function<bool()>& readMore)
    {
        bool reading = static_cast<bool>(readMore);
        Rooms rooms;
        std::array<const char*, std::tuple_size_v<Rooms>> faultedTo{};
        for (;;) {
            if (reading)
                reading = readMore();
            std::unique_ptr<Batch> batch;
            bool roomsNew = false;
            {
                std::unique_lock lock(m_mutex);
                const auto ready = [&] { return m_count > 0 || m_finished; };
                if (!reading && !ready()) {
                    m_raiserWaits = true;
                    m_filled.wait(lock, ready);
                    m_raiserWaits = false;
                }
                if (m_count == 0) {
                    if (reading && !m_finished)
                        continue;
                    break;
                }
                batch = std::move(m_ring[m_head]);
                m_head = (m_head + 1) % kSlots;
                --m_count;
                if (m_parserWaits)
                    m_space.notify_one();
                if (m_roomsNew) {
                    rooms = m_rooms;
                    m_roomsNew = false;
                    roomsNew = true;
                }
            }
            if (roomsNew) {
                for (std::size_t i = 0; i < rooms.size(); ++i) {
                    const Room& room = rooms[i];
                    // Rooms overlap from one step to the next, unless the records moved.
                    const std::less<const char*> before;
                    const char* from = before(room.begin, faultedTo[i])
                                               && before(faultedTo[i], room.end)
                                           ? faultedTo[i]
                                           : room.begin;
                    faultIn(from, room.end);
                    faultedTo[i] = room.end;
                }
            }
            for (const Batch::Event& e : batch->events) {
                if (e.nameLen == Batch::kText)
                    raiser.textAdded(e.depth, e.key);
                else
                    raiser.nodeAdded(e.depth, e.key,
                                     std::string_view(batch->names).substr(e.nameOff, e.nameLen));
            }
            if (batch->hasProgress)
                raiser.progress(batch->done, batch->total);
            batch->clear();
            const std::lock_guard lock(m_mutex);
            if (!m_spare)
                m_spare = std::move(batch);
        }
        if (m_failure)
            std::rethrow_exception(m_failure);
    }
    // The listener failed: the parser stops at its next batch.
    void abandon()
    {
        const std::lock_guard lock(m_mutex);
        m_abandoned = true;
        m_space.notify_one();
        m_bytesArrived.notify_one();
    }
    void bytesIn(std::size_t count, bool all)
    {
        const std::lock_guard lock(m_mutex);
        m_bytesIn = count;
        m_allIn = all;
        if (m_parserWaitsForBytes)
            m_bytesArrived.notify_one();
    }
    void readFailed(std::exception_ptr failure)
    {
        const std::lock_guard lock(m_mutex);
        m_readFailure = std::move(failure);
        m_bytesArrived.notify_one();
    }

private:
    static constexpr std::size_t kEventsPerBatch = 8192;
    static constexpr std::size_t kSlots = 16;

    void publish()
    {
        std::unique_ptr<Batch> next;
        {
            std::unique_lock lock(m_mutex);
            waitForSpace(lock);
            if (m_abandoned)
                throw Abandoned{};
            next = std::move(m_spare);
        }
        // Made before the full batch leaves: if it cannot be, the parse fails with its events
        // still here. Only this thread adds batches, so the room found above stays.
        if (!next)
            next = newBatch();
        {
            const std::lock_guard lock(m_mutex);
            push(std::move(m_filling));
        }
        m_filling = std::move(next);
    }
    // Full size from the start: grown an event at a time, a batch would be copied a dozen times.
    static std::unique_ptr<Batch> newBatch()
    {
        auto batch = std::make_unique<Batch>();
        batch->events.reserve(kEventsPerBatch);
        return batch;
    }
    void waitForSpace(std::unique_lock<std::mutex>& lock)
    {
        const auto space = [&] { return m_abandoned || m_count < kSlots; };
        if (!space()) {
            m_parserWaits = true;
            m_space.wait(lock, space);
            m_parserWaits = false;
        }
    }
    // A wake-up is a system call: made only when the other side sleeps.
    void push(std::unique_ptr<Batch> batch)
    {
        m_ring[(m_head + m_count) % kSlots] = std::move(batch);
        ++m_count;
        if (m_raiserWaits)
            m_filled.notify_one();
    }

    std::unique_ptr<Batch> m_filling; // the parsing thread's own

    std::mutex m_mutex; // guards everything below
    std::condition_variable m_filled;
    std::condition_variable m_space;
    std::array<std::unique_ptr<Batch>, kSlots> m_ring;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::unique_ptr<Batch> m_spare; // one raised batch, refilled instead of allocating anew
    bool m_abandoned = false;
    bool m_finished = false;
    bool m_raiserWaits = false;
    bool m_parserWaits = false;
    std::condition_variable m_bytesArrived;
    std::size_t m_bytesIn = 0;
    bool m_allIn = false;
    bool m_parserWaitsForBytes = false;
    std::exception_ptr m_readFailure;
    std::exception_ptr m_failure;
    Rooms m_rooms;
    bool m_roomsNew = false;
};

} // namespace

void parseFileWithEventsOnThisThread(DocumentState& state, const std::string& path)
{
    // This thread reads the file, a piece between batches, while the other parses what is in:
    // the reading is off the parse's path. A file that grows meanwhile is read as far as its
    // size when it was opened; its stamp, taken before, shows the change to a later save.
    FileReader file(path);
    const std::size_t size = file.size();
    std::size_t done = 0;
    std::string_view room;
    if (size > 0) {
        state.sources.clear();
        state.sources.push_back(Source{std::string(), Encoding::utf8(), {}, {}});
        // The string grows a piece at a time within room for the whole file: sized at once, it
        // would be zeroed whole before the parse could start.
        std::string& bytes = state.sources[0].bytes;
        bytes.reserve(size);
        room = std::string_view(bytes.data(), size);
    }

    EventRaiser raiser(state);
    BatchQueue queue;
    const auto readMore = [&]() -> bool {
        constexpr std::size_t kPiece = std::size_t(1) << 20;
        try {
            std::string& bytes = state.sources[0].bytes;
            bytes.resize(done + std::min(kPiece, size - done));
            const std::size_t n = file.read(bytes.data() + done, bytes.size() - done);
            bytes.resize(done + n);
            done += n;
            const bool all = n == 0 || done == size;
            if (all && done == 0)
                throw file.empty();
            queue.bytesIn(done, all);
            return !all;
        } catch (...) {
            queue.readFailed(std::current_exception());
            return false;
        }
    };
    std::thread parser;
    try {
        parser = std::thread([&] {
            std::exception_ptr failure;
            try {
                if (size > 0)
                    parseArriving(state, queue, &queue, room);
                else
                    parseFile(state, path, &queue); // nothing to wait for: it reads alone
            } catch (...) {
                failure = std::current_exception();
            }
            queue.finish(std::move(failure));
        });
    } catch (const std::system_error&) {
        parseFile(state, path, &raiser);
        return;
    }
    try {
        queue.raiseAll(raiser, size > 0 ? std::function<bool()>(readMore) : nullptr);
    } catch (...) {
        queue.abandon();
        parser.join();
        throw;
    }
    parser.join();
}

} // namespace xmldoc
