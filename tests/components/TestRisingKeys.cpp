// Rising keys held as a byte over a base per block: random series of adds, key changes and cuts
// against a plain map of every slot's key, and the lower bound against a sorted vector's.

#include "RisingKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {

template<typename Key>
class Checked
{
public:
    using Keys = keys::RisingKeys<Key>;

    void add(Key key)
    {
        const auto slot = static_cast<std::uint32_t>(m_steps.size());
        m_keys.add(slot, key);
        m_steps.push_back(0);
        m_steps.back() = m_keys.set(slot, key, 0);
        m_model[slot] = key;
    }
    void set(std::uint32_t slot, Key key)
    {
        m_steps[slot] = m_keys.set(slot, key, m_steps[slot]);
        m_model[slot] = key;
    }
    void truncate(std::uint32_t count)
    {
        m_keys.truncate(count);
        m_steps.resize(count);
        m_model.erase(m_model.lower_bound(count), m_model.end());
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(m_steps.size()); }
    Key key(std::uint32_t slot) const { return m_model.at(slot); }

    // Every slot reads back its key; far keys are exactly those a byte cannot step to.
    void expectSame() const
    {
        std::size_t far = 0;
        for (const auto& [slot, key] : m_model) {
            ASSERT_EQ(m_keys.get(slot, m_steps[slot]), key) << "slot " << slot;
            far += m_steps[slot] == Keys::kFar;
        }
        EXPECT_EQ(m_keys.farCount(), far);
        EXPECT_EQ(m_keys.blockCount(), (m_steps.size() + Keys::kBlock - 1) / Keys::kBlock);
    }

    // With keys that do not fall, the first slot not below key is the sorted vector's.
    void expectLowerBound(Key key) const
    {
        std::vector<Key> sorted;
        for (const auto& entry : m_model)
            sorted.push_back(entry.second);
        ASSERT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
        const auto expected = static_cast<std::uint32_t>(
            std::lower_bound(sorted.begin(), sorted.end(), key) - sorted.begin());
        const auto stepOf = [this](std::uint32_t slot) { return m_steps[slot]; };
        EXPECT_EQ(m_keys.lowerBound(0, size(), key, stepOf), expected) << "key " << key;
        if (size() > 0) { // from a later first slot, as the tree searches
            EXPECT_EQ(m_keys.lowerBound(1, size(), key, stepOf), std::max(expected, 1u));
        }
    }

private:
    Keys m_keys;
    std::vector<std::uint8_t> m_steps;
    std::map<std::uint32_t, Key> m_model;
};

// Rising keys with the gaps a document and a tree make: mostly one apart, now and then a jump a
// byte cannot step over, now and then the same key again (a tree's text keys).
template<typename Key>
Key nextKey(std::mt19937& random, Key last)
{
    switch (random() % 16) {
    case 0:
        return last + static_cast<Key>(200 + random() % 2000);
    case 1:
        return last;
    default:
        return last + static_cast<Key>(1 + random() % 3);
    }
}

template<typename Key>
void risingSeries(unsigned seed)
{
    std::mt19937 random(seed);
    Checked<Key> checked;
    Key last = static_cast<Key>(random() % 1000);
    for (int step = 0; step < 3000; ++step) {
        if (random() % 50 == 0 && checked.size() > 0) {
            const std::uint32_t count = random() % checked.size();
            checked.truncate(count);
            last = count == 0 ? Key{0} : checked.key(count - 1);
        }
        last = nextKey(random, last);
        checked.add(last);
    }
    checked.expectSame();
    for (int probe = 0; probe < 200; ++probe)
        checked.expectLowerBound(
            static_cast<Key>(random() % (static_cast<std::uint32_t>(last) + 2)));
    checked.expectLowerBound(std::numeric_limits<Key>::max());
}

TEST(RisingKeys, RisingSeriesMatchTheModel)
{
    for (unsigned seed = 1; seed <= 8; ++seed) {
        risingSeries<std::int32_t>(seed);  // the document's keys
        risingSeries<std::uint32_t>(seed); // the tree's
    }
}

TEST(RisingKeys, KeysSetAgainMatchTheModel)
{
    // A key given again, as an import keys its copied segments after adding them: any key,
    // below its block's base too, and back near it. A block's first slot sets the base the
    // rest of its block is stepped from, so it is given its key before them (as a load and an
    // import do), not again here.
    std::mt19937 random(7);
    Checked<std::int32_t> checked;
    for (std::int32_t key = 1; key <= 1000; ++key)
        checked.add(key);
    for (int step = 0; step < 5000; ++step) {
        const std::uint32_t slot = random() % checked.size();
        if (slot % keys::RisingKeys<std::int32_t>::kBlock == 0)
            continue;
        const std::int32_t key = random() % 4 == 0
                                     ? static_cast<std::int32_t>(random() % 3000)
                                     : checked.key(slot) + static_cast<std::int32_t>(random() % 5)
                                           - 2;
        checked.set(slot, key);
    }
    checked.expectSame();
    checked.truncate(130);
    checked.expectSame();
}

TEST(RisingKeys, FarKeysAtTheEdgesOfAStep)
{
    Checked<std::uint32_t> checked;
    checked.add(100);
    checked.add(100 + 254); // the last step a byte holds
    checked.add(100 + 255); // the first it cannot
    checked.add(99);        // below the base
    checked.add(0xFFFFFFFEu);
    checked.expectSame();
    checked.truncate(2);
    checked.expectSame();
}

TEST(RisingKeys, AddingASlotAgainKeepsTheBlocksInStep)
{
    // An insert that failed after add() adds the same slot again.
    keys::RisingKeys<std::uint32_t> keys;
    keys.add(0, 5);
    keys.add(0, 9);
    EXPECT_EQ(keys.blockCount(), 1u);
    EXPECT_EQ(keys.get(0, 0), 5u);
}

} // namespace
