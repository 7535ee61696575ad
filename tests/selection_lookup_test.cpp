// What a serial number and a port come to: one place decides chosen, ambiguous and
// duplicated, and the message names the converters.
#include "d2xx/selection.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using d2xx::Selection;
using Kind = Selection::Lookup::Kind;

TEST(SelectionLookup, ConvertersThatShareASerialNumberAreRefusedUnlessThePortTellsThem) {
    // The results below are positions in this list: 0 and 2 share a whole serial number, while 3
    // and 4 share just their first 15 characters.
    const std::vector<d2xx::PortInfo> all{{"R62DUP01", "1-1"},
                                          {"R62OWN02", "1-2"},
                                          {"R62DUP01", "2-1.4"},
                                          {"LINE7BOARD000012", "1-3"},
                                          {"LINE7BOARD000013", "1-4"}};
    struct Case {
        Selection selection;
        Kind kind;
        std::vector<size_t> indices;
    };
    // A serial number and a port that belong to different converters come to kChosen with no
    // indices: finding nothing is not an ambiguity. The 15-character LINE7BOARD00001 fits entries
    // 3 and 4, so it is ambiguous rather than duplicated.
    const Case cases[] = {
        {{"R62DUP01", ""}, Kind::kDuplicated, {0, 2}},
        {{"R62DUP01", "2-1.4"}, Kind::kChosen, {2}},
        {{"R62DUP01", "1-2"}, Kind::kChosen, {}},
        {{"R62OWN02", ""}, Kind::kChosen, {1}},
        {{"LINE7BOARD00001", ""}, Kind::kAmbiguous, {3, 4}},
        {{"", "1-1"}, Kind::kChosen, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection.Describe());
        const Selection::Lookup found = c.selection.Find(all);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.indices, c.indices);
        // Find still reports the candidates of a duplicated or ambiguous lookup, but Choose hands
        // out none of them, so a caller cannot open the first by accident.
        EXPECT_EQ(c.selection.Choose(all),
                  c.kind == Kind::kChosen ? c.indices : std::vector<size_t>{});
        EXPECT_EQ(c.selection.Ambiguity(all).empty(), c.kind == Kind::kChosen);
    }
    EXPECT_EQ(Selection({"R62DUP01", ""}).Ambiguity(all),
              "2 converters have the serial number \"R62DUP01\": index 0 on port 1-1, index 2 on "
              "port 2-1.4; choose one by --port");
}

TEST(SelectionLookup, WithoutPortsTheMessageSaysWhatCanBeDone) {
    // The vendor's library tells no ports.
    const std::vector<d2xx::PortInfo> all{{"R62DUP01", ""}, {"R62DUP01", ""}};
    // With both ports empty, advice to use --port could not help, so the message ends differently.
    EXPECT_EQ(Selection({"R62DUP01", ""}).Ambiguity(all),
              "2 converters have the serial number \"R62DUP01\": index 0, index 1; their ports "
              "are not known: give each converter a serial number of its own");
}

} // namespace
