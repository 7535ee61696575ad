// Converters plugged in and pulled out on the simulator's clock, and the wait for them.
#include "d2xx/selection.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "sim/scenario.h"
#include "sim/sim_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using d2xx::FT_HANDLE;
using d2xx::FT_OK;
using d2xx::PortInfo;

std::string Docs(const char* name) {
    return std::string(R62_SOURCE_DIR) + "/docs/scenarios/" + name;
}

// Each entry joins serial and port and keeps the order of Ports(), so comparing two lists also
// checks the order and which port each converter sits on.
std::vector<std::string> Serials(d2xx::Backend& b) {
    std::vector<std::string> out;
    for (const PortInfo& p : b.Ports()) out.push_back(p.serial + "@" + p.port);
    return out;
}

// Waits as a station does: until the converters differ from what they were.
std::vector<PortInfo> WaitForChange(d2xx::Backend& b) {
    const std::vector<PortInfo> known = b.Ports();
    for (;;) {
        // The epoch is taken before the ports are read and then handed to the wait, so a wake that
        // falls between the two is not lost. Taken after the read, it could hide a change that
        // this round has not yet seen.
        const uint64_t seen = platform::WaitEpoch();
        std::vector<PortInfo> now = b.Ports();
        if (now != known) return now;
        b.WaitForPorts(known, platform::kWaitForever, seen);
    }
}

} // namespace

TEST(SimPlug, ConvertersComeAndGoOnTheClock) {
    platform::ScopedVirtualClock clock(5000);
    sim::SimBackend b(sim::LoadScenarioFile(Docs("station.json")));
    EXPECT_EQ(b.Start(), 5000u);
    // The rows sit on the edges: a converter is still listed at 2499 and gone at 2500, the very
    // millisecond of its removal, while one that arrives at 3000 is listed at 3000. R62ST002 shows
    // up at both 3000 and 9000, though R62ST003 has the port from 6000. The last row checks that
    // nothing moves after 12000.
    const std::vector<std::pair<uint64_t, std::vector<std::string>>> table = {
        {0, {"A50285BI@1-2", "R62ST001@1-1"}},
        {2499, {"A50285BI@1-2", "R62ST001@1-1"}},
        {2500, {"A50285BI@1-2"}},
        {3000, {"A50285BI@1-2", "R62ST002@1-1"}},
        {9000, {"A50285BI@1-2", "R62ST002@1-1"}},
        {12000, {"A50285BI@1-2", "R62ST005@1-1"}},
        {999999, {"A50285BI@1-2", "R62ST005@1-1"}},
    };
    for (const auto& [at, serials] : table) {
        // Scenario times count from Start(), not from the clock's zero, so the row for 2500 is
        // read with the clock at 7500.
        clock.Set(5000 + at);
        EXPECT_EQ(Serials(b), serials) << at;
        d2xx::DWORD count = 0;
        ASSERT_EQ(b.ListDevices(&count, nullptr, d2xx::FT_LIST_NUMBER_ONLY), FT_OK);
        EXPECT_EQ(count, serials.size()) << at;
    }
}

TEST(SimPlug, PulledOutWhileOpenIsGone) {
    platform::ScopedVirtualClock clock;
    sim::SimBackend b(sim::LoadScenarioFile(Docs("station.json")));
    FT_HANDLE h = nullptr;
    // The index follows the order of Ports(): A50285BI is 0 and R62ST001 is 1.
    ASSERT_EQ(b.Open(1, &h), FT_OK); // R62ST001
    d2xx::DWORD queued = 0;
    EXPECT_EQ(b.GetQueueStatus(h, &queued), FT_OK);
    // A wait for input ends when the converter goes, not at its own end.
    d2xx::DWORD quiet = 0;
    ASSERT_EQ(b.RxQuietMs(h, 0, &quiet), FT_OK);
    EXPECT_EQ(quiet, 2500u);
    clock.Advance(2500);
    EXPECT_EQ(b.GetQueueStatus(h, &queued), d2xx::FT_IO_ERROR);
    // The handle outlives its converter and must still be closed, which succeeds. After that only
    // A50285BI is left, at index 0, so opening index 1 finds nothing until the next arrival at
    // 3000.
    EXPECT_EQ(b.Close(h), FT_OK);
    EXPECT_EQ(b.Open(1, &h), d2xx::FT_DEVICE_NOT_FOUND);
}

// The wait blocks once per change and wakes exactly when the next converter comes or
// goes, on the virtual clock; with nothing due it would block until woken.
TEST(SimPlug, WaitWakesAtEachChangeOnly) {
    platform::ScopedVirtualClock clock(0);
    sim::SimBackend b(sim::LoadScenarioFile(Docs("station.json")));
    const uint64_t changes[] = {2500, 3000, 5500, 6000, 8500, 9000, 11500, 12000};
    for (const uint64_t at : changes) {
        const uint64_t waits = b.PortWaits();
        // Nothing here moves the clock by hand; the wait itself carries it to the next change.
        // Each call takes the ports of that moment as its starting point, so eight calls in a row
        // walk through all eight times.
        WaitForChange(b);
        EXPECT_EQ(clock.NowMs(), at);
        // Exactly one more wait shows that the loop neither polled nor woke early and went round
        // again.
        EXPECT_EQ(b.PortWaits(), waits + 1) << at;
    }
    EXPECT_EQ(b.NextPlugChange(clock.NowMs()), sim::Converter::kNever);
}

// Through a selection, only the chosen converters' changes count.
TEST(SimPlug, SelectionWaitsForItsOwnConverter) {
    platform::ScopedVirtualClock clock(0);
    auto inner = std::make_shared<sim::SimBackend>(sim::LoadScenarioFile(Docs("station.json")));
    d2xx::SelectingBackend b(inner, {"R62ST003", ""});
    // R62ST003 is not plugged in at 0, so the wait below starts from an empty list.
    EXPECT_TRUE(b.Ports().empty());
    const std::vector<PortInfo> now = WaitForChange(b);
    // The changes at 2500, 3000 and 5500 belong to other converters and must not end the wait,
    // which runs on to 6000.
    EXPECT_EQ(clock.NowMs(), 6000u);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].serial, "R62ST003");
}

// A backend told of nothing looks again every kRescanMs, and counts it.
TEST(SimPlug, DefaultWaitRescansAtItsInterval) {
    platform::ScopedVirtualClock clock(0);
    // Told runs the default wait of Backend over the simulator's ports. The call names Backend
    // outright to get past the forwarding class, and so past the simulator's own wait, which knows
    // when the next change is due.
    struct Told : d2xx::ForwardingBackend {
        using ForwardingBackend::ForwardingBackend;
        d2xx::FT_STATUS WaitForPorts(const std::vector<PortInfo>& known, d2xx::DWORD ms,
                                     uint64_t seen) override {
            return Backend::WaitForPorts(known, ms, seen);
        }
        // The default wait runs in this object, so the count is this object's own and not that of
        // the wrapped backend.
        uint64_t Rescans() const override { return rescans_; }
    };
    Told b(std::make_shared<sim::SimBackend>(sim::LoadScenarioFile(Docs("station.json"))));
    WaitForChange(b); // R62ST001 goes at 2500
    EXPECT_EQ(clock.NowMs(), 2500u);
    // The removal is noticed only at a rescan, so both checks need 2500 to be a whole number of
    // intervals; with another interval the clock would stop later than 2500.
    EXPECT_EQ(b.Rescans(), 2500 / d2xx::kRescanMs);
}

TEST(SimPlug, ScenarioTimesAreChecked) {
    // Each text breaks one limit: equal times leave no moment plugged in, a removal at 0 is below
    // its lowest value 1, and 0x100000000 is 4294967296, one more than 32 bits hold. The messages
    // are compared whole, with file name, converter index and field.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"converters":[{"attach_ms": 3000, "remove_ms": 3000}]})",
         "t.json: converters[0].remove_ms: must come after attach_ms (3000)"},
        {R"({"converters":[{"remove_ms": 0}]})",
         "t.json: converters[0].remove_ms: 0 is out of range 1..4294967295"},
        {R"({"converters":[{"attach_ms": -1}]})",
         "t.json: converters[0].attach_ms: must not be negative"},
        {R"({"converters":[{"attach_ms": "0x100000000"}]})",
         "t.json: converters[0].attach_ms: \"0x100000000\" is out of range 0..4294967295"},
    };
    for (const auto& [text, message] : cases) {
        std::string error;
        sim::Converters out;
        EXPECT_FALSE(sim::ParseScenario(text, "t.json", out, error)) << text;
        EXPECT_EQ(error, message);
    }
    // Times may be plain numbers or hex strings, even mixed in one converter: "0x20" is read as
    // 32, which comes after 10 as it must.
    const sim::Converters ok =
        sim::ParseScenario(R"({"converters":[{"attach_ms": 10, "remove_ms": "0x20"}]})", "t.json");
    EXPECT_EQ(ok[0]->attach_ms, 10u);
    EXPECT_EQ(ok[0]->remove_ms, 32u);
    EXPECT_EQ(sim::LoadScenarioFile(Docs("fixture-8.json")).size(), 8u);
}
