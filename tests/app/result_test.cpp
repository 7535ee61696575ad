// The result's texts: versions, times and outcomes as scripts read them.
#include "app/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

namespace {

TEST(Result, TextsOfTheWords) {
    struct Case {
        uint32_t driver;
        const char* driver_text;
        int32_t firmware;
        const char* firmware_text;
    };
    const Case cases[] = {
        {0x00021228, "2.12.28", 0x011F, "1.31"},
        {0x00010203, "1.02.03", 0x0105, "1.05"},
        {0x00000000, "0.00.00", 0x0200, "2.00"},
        // A minor byte past 99 carries into the major, as the memo's "%3.2f" shows it.
        {0x0A0B0C0D, "A0B.0C.0D", 0x01FF, "3.55"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::DriverVersionText(c.driver), c.driver_text);
        EXPECT_EQ(app::FirmwareText(c.firmware), c.firmware_text);
    }
    EXPECT_EQ(app::FpgaText(0x0203), "2.3");
    EXPECT_EQ(app::DeviceTypeName(9), "FT-X");
    EXPECT_EQ(app::DeviceTypeName(8), "FT232H");
    EXPECT_EQ(app::DeviceTypeName(1000), "unknown");
}

TEST(Result, StartTimeIsUtcWithMilliseconds) {
    EXPECT_EQ(app::Rfc3339Utc(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(app::Rfc3339Utc(1797574502123), "2026-12-18T06:15:02.123Z");
    EXPECT_EQ(app::Rfc3339Utc(951782400999), "2000-02-29T00:00:00.999Z");
}

TEST(Result, RunIdsDiffer) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.insert(app::NewRunId());
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.begin()->size(), 32u);
}

// Every outcome's keyword is one the schema lists, and no two are the same.
TEST(Result, OutcomesAreTheSchemas) {
    std::ifstream file(R62_SOURCE_DIR "/docs/result.schema.json");
    const nlohmann::json schema = nlohmann::json::parse(file);
    const auto& listed = schema["$defs"]["outcome"]["enum"];
    std::set<std::string> keywords;
    for (int o = int(app::Outcome::Listed); o <= int(app::Outcome::Failed); ++o) {
        const std::string keyword = app::OutcomeKeyword(app::Outcome(o));
        keywords.insert(keyword);
        EXPECT_NE(std::find(listed.begin(), listed.end(), keyword), listed.end()) << keyword;
    }
    EXPECT_EQ(keywords.size(), listed.size());
}

// Fields not read are null, not left out, and the converter's texts stay JSON strings
// whatever they hold.
TEST(Result, UnreadFieldsAreNull) {
    app::Result r;
    r.outcome = app::Outcome::NotCompatible;
    r.exit_code = 3;
    r.converter = app::ConverterResult{};
    r.converter->index = 2;
    r.converter->serial = "A\n\"B\"\x1b";
    const std::string line = app::JsonLine(app::ResultJson(r));
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const nlohmann::json back = nlohmann::json::parse(line);
    EXPECT_EQ(back["converter"]["index"], 2);
    EXPECT_EQ(back["converter"]["serial"], "A\n\"B\"\x1b");
    EXPECT_TRUE(back["converter"]["device_type"].is_null());
    EXPECT_TRUE(back["board"].is_null());
    EXPECT_TRUE(back["hand_off"].is_null());
    EXPECT_EQ(back["outcome"], "not_compatible");
    // Bytes that are not UTF-8 are replaced, never a line that is not JSON.
    r.converter->description = std::string("\xff\xfe", 2);
    const nlohmann::json replaced = nlohmann::json::parse(app::JsonLine(app::ResultJson(r)));
    EXPECT_EQ(replaced["converter"]["description"], "\uFFFD\uFFFD");
}

} // namespace
