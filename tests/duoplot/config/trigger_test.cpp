// The trigger table: one tag element per distinct tag, chains in registration order.
#include "config/trigger_table.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "frame/tag_values.h"
#include "loader_fixture.h"

namespace duoplot::test {
namespace {

// Drives RegisterTrigger and FindTriggerTag on a single table owned by the fixture and checks the
// arrays they fill. Registering appends an entry and links it to its tag by index: tags[k] and
// first[k] belong together, and next leads from one entry to the following one. The tests read
// that structure through Chain or compare it field by field with a simple model built next to it.
// TearDown frees the table before the base fixture shuts down.
class TriggerTest : public LoaderFixture {
protected:
    void TearDown() override {
        FreeTriggerTable(table);
        LoaderFixture::TearDown();
    }
    // The (kind, chart, plot, extra) of TAG's chain, in chain order.
    std::vector<std::vector<uint32_t>> Chain(TagRef tag) {
        std::vector<std::vector<uint32_t>> chain;
        uint32_t k = 0;
        if (!FindTriggerTag(table.tags, table.tag_count, tag, &k)) return chain;
        // A next of 0 can end a chain because entry 0 is the first one registered, so it heads its
        // chain and follows no other entry. The index e itself may be 0 at the start, so the end
        // test looks at next and comes after the push.
        for (uint32_t e = table.first[k];; e = table.entries[e].next) {
            const TriggerEntry& t = table.entries[e];
            chain.push_back({t.kind, t.chart, t.plot, t.extra});
            if (t.next == 0) break;
        }
        return chain;
    }
    TriggerTable table;
};

TEST_F(TriggerTest, OneTagElementPerTagAndChainsInRegistrationOrder) {
    const TagRef a = {1, 4}, b = {2, 9};
    EXPECT_EQ(RegisterTrigger(a, table, TRIG_PEN, 0, 0, 0), 0u);
    EXPECT_EQ(RegisterTrigger(b, table, TRIG_SET, 0, 1, 0), 0u);
    EXPECT_EQ(RegisterTrigger(a, table, TRIG_MARKER, 0, 0, 0), 0u);
    EXPECT_EQ(RegisterTrigger(b, table, TRIG_SET, 3, 2, 0), 0u);
    // The calls give entries 0 to 4, so a's chain runs 0, 2, 4 and b's runs 1, 3.
    EXPECT_EQ(RegisterTrigger(a, table, TRIG_INTPOL, 0, 0, 0), 0u);
    EXPECT_EQ(table.tag_count, 2u);
    EXPECT_EQ(table.entry_count, 5u);
    EXPECT_TRUE(SameTag(table.tags[0], a));
    EXPECT_TRUE(SameTag(table.tags[1], b));
    using Chain = std::vector<std::vector<uint32_t>>;
    // The local alias Chain hides the member function, hence this-> for the call.
    EXPECT_EQ(this->Chain(a), (Chain{{TRIG_PEN, 0, 0, 0}, {TRIG_MARKER, 0, 0, 0}, {TRIG_INTPOL, 0, 0, 0}}));
    EXPECT_EQ(this->Chain(b), (Chain{{TRIG_SET, 0, 1, 0}, {TRIG_SET, 3, 2, 0}}));
}

TEST_F(TriggerTest, InvalidTagsAreRefusedWithNineAndAddNothing) {
    // One valid entry goes in first, so the counts of 1 below show that a refusal leaves existing
    // content alone.
    ASSERT_EQ(RegisterTrigger({5, 0}, table, TRIG_MAILBOX, 0, 0, 0), 0u);
    const TagRef invalid[] = {{0xFFFF, 0xFFFF}, {1, uint16_t(TAG_COUNTS[1])}, {6, 0}, {0xFFFF, 0x0FFF}};
    for (TagRef t : invalid) {
        SCOPED_TRACE(testing::Message() << t.type << ":" << t.index);
        EXPECT_EQ(RegisterTrigger(t, table, TRIG_PEN, 0, 0, 0), 9u);
        EXPECT_EQ(table.entry_count, 1u);
        EXPECT_EQ(table.tag_count, 1u);
    }
}

// The tag {1, 1} stands at 0 and 2, and 2 is reported. A miss leaves position as it was.
TEST_F(TriggerTest, FindTriggerTagReportsTheHighestPosition) {
    const TagRef tags[] = {{1, 1}, {2, 2}, {1, 1}, {1, 2}};
    uint32_t position = 77;
    EXPECT_EQ(FindTriggerTag(tags, 4, {1, 1}, &position), 1);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(FindTriggerTag(tags, 4, {2, 1}, &position), 0);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(FindTriggerTag(tags, 0, {1, 1}, &position), 0);
}

// The table equals one built by the plain algorithm: linear search from the
// last tag down, walk to the chain's end, append.
TEST_F(TriggerTest, ManyRegistrationsEqualTheLinearAlgorithm) {
    struct Model {
        std::vector<TriggerEntry> entries;
        std::vector<TagRef> tags;
        std::vector<uint32_t> first;
    } model;
    std::mt19937 random(4);
    std::uniform_int_distribution<int> pick(0, 799);
    for (uint32_t i = 0; i < 20000; ++i) {
        const int n = pick(random);
        // Mostly a few hot tags, some spread wide, some invalid.
        const uint16_t type = uint16_t(n % 3);  // digital, analog, float: 1024 tags each
        // For example n = 10 gives type 1, index 3. Values below 400 fall on 21 tags, which makes
        // long chains; indices up to 779 stay within the 1024 tags of a type.
        TagRef tag = n < 400 ? TagRef{type, uint16_t(n % 7)}
                   : n < 780 ? TagRef{type, uint16_t(n)}
                             : TagRef{7, uint16_t(n)};
        const uint32_t kind = 3 + n % 16;
        const uint32_t r = RegisterTrigger(tag, table, kind, i, i % 3, i % 5);
        if (tag.type > 5) {
            EXPECT_EQ(r, 9u);
            // Refused tags are left out of the model too, which keeps its entry numbers in step
            // with the table's.
            continue;
        }
        ASSERT_EQ(r, 0u);
        const uint32_t e = uint32_t(model.entries.size());
        // The entry takes its kind after extra, while RegisterTrigger takes the kind first.
        model.entries.push_back({i, i % 3, i % 5, kind, 0});
        uint32_t k = 0;
        if (FindTriggerTag(model.tags.data(), uint32_t(model.tags.size()), tag, &k)) {
            uint32_t at = model.first[k];
            while (model.entries[at].next != 0) at = model.entries[at].next;
            model.entries[at].next = e;
        } else {
            model.tags.push_back(tag);
            model.first.push_back(e);
        }
    }
    // The sizes are asserted first because the loops below index the model by the table's counts.
    ASSERT_EQ(table.entry_count, model.entries.size());
    ASSERT_EQ(table.tag_count, model.tags.size());
    for (uint32_t k = 0; k < table.tag_count; ++k) {
        ASSERT_TRUE(SameTag(table.tags[k], model.tags[k])) << k;
        ASSERT_EQ(table.first[k], model.first[k]) << k;
    }
    for (uint32_t e = 0; e < table.entry_count; ++e) {
        const TriggerEntry& a = table.entries[e];
        const TriggerEntry& b = model.entries[e];
        ASSERT_EQ(a.chart, b.chart);
        ASSERT_EQ(a.plot, b.plot);
        ASSERT_EQ(a.extra, b.extra);
        ASSERT_EQ(a.kind, b.kind);
        ASSERT_EQ(a.next, b.next) << e;
    }
}

}  // namespace
}  // namespace duoplot::test
