/*
 * Checks what the camera client makes of the frames it received and of its command line. Two tests
 * pass hand-made FrameRecord lists, one of them empty, to summarize and compare the totals with
 * numbers worked out in advance. Another sends argument lists through parse_command_line, with a
 * callback that plays the tool's part. No camera is opened, so the results do not depend on
 * timing.
 */
#include "stats.h"

#include <gtest/gtest.h>

namespace {

using camera_client::FrameRecord;

// Times are given in milliseconds and stored in nanoseconds. A frame without a number gets no send
// time, whatever send_ms says, and a negative pts_ms leaves the presentation time unset.
FrameRecord frame(uint64_t receive_ms, std::optional<uint32_t> number, uint64_t send_ms = 0,
                  int64_t pts_ms = -1) {
    FrameRecord f;
    f.receive_ns = receive_ms * 1000000;
    f.frame_number = number;
    if (number) f.send_ns = send_ms * 1000000;
    if (pts_ms >= 0) f.presentation_ns = pts_ms * 1000000;
    return f;
}

TEST(ClientStats, CountsRepeatsGapsAndLatencyFromFirstReceipts) {
    // Frames 1 1 2 4 4 5 (3 missing), then an unreadable one and one that went backwards.
    const std::vector<FrameRecord> frames = {
        frame(1000, 1, 990, 10),           frame(1016, 1, 990, 26),   frame(1033, 2, 1013, 43),
        frame(1050, 4, 1045, 43),          frame(1066, 4, 1045, 76),  frame(1083, 5, 1043, 93),
        frame(1100, std::nullopt, 0, 110), frame(1116, 3, 1000, 126),
    };
    const auto s = camera_client::summarize(frames);
    EXPECT_EQ(s.frames, 8u);
    EXPECT_EQ(s.coded, 7u);
    // These are 1, 2, 4 and 5. The late 3 counts as out of order, not as distinct, and does not
    // take back the drop counted for it.
    EXPECT_EQ(s.distinct, 4u);
    EXPECT_EQ(s.repeated, 2u);
    EXPECT_EQ(s.dropped, 1u);
    EXPECT_EQ(s.out_of_order, 1u);
    EXPECT_EQ(s.timestamps_not_increasing, 1u);  // 43 after 43
    // Eight frames from 1000 to 1116 ms span seven intervals, about 60.3 per second.
    EXPECT_NEAR(s.fps, 7 / 0.116, 0.01);
    // Latencies of first receipts: 10, 20, 5, 40 ms.
    EXPECT_DOUBLE_EQ(*s.latency_median_ms, 10);
    // Sorted, the latencies are 5, 10, 20 and 40: the median is the lower middle value, not the
    // mean of 15, and the 95th percentile is the largest. The 116 ms of the late frame 3 are left
    // out.
    EXPECT_DOUBLE_EQ(*s.latency_p95_ms, 40);
    EXPECT_DOUBLE_EQ(*s.latency_max_ms, 40);
}

TEST(ClientStats, NothingReceivedGivesNoRateAndNoLatency) {
    const auto s = camera_client::summarize({});
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.fps, 0);
    EXPECT_FALSE(s.latency_median_ms);
    EXPECT_NE(camera_client::format_summary(s).find("latency_median_ms=none"), std::string::npos);
}

}  // namespace

TEST(ClientOptions, MeasuringOptionsAreReadOnceAndTheRestGoToTheTool) {
    struct Case {
        std::vector<std::string> args;
        bool read;
    } cases[] = {
        {{"--frames", "3", "--seconds", "1.5", "--log", "x.csv", "--no-crc", "--name", "cam",
          "--list"},
         true},
        {{"--frames", "3x"}, false},
        {{"--frames", "0"}, false},
        {{"--seconds", "nan"}, false},
        {{"--seconds"}, false},
        {{"--name"}, false},
        {{"--unknown", "1"}, false},
        {{"--wait", "x"}, false},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("tool")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        camera_client::Measuring m;
        std::vector<std::string> taken;
        const bool read = camera_client::parse_command_line(
            static_cast<int>(argv.size()), argv.data(), {"--list"}, m,
            [&](const std::string& flag, const std::string& value) {
                // Throws on "x", so the --wait case checks that an exception from the callback
                // turns into a false answer.
                if (flag == "--wait") std::stod(value);
                if (flag != "--name" && flag != "--list" && flag != "--wait") return false;
                // --list takes no value, so it arrives with an empty one and is recorded as
                // "--list=".
                taken.push_back(flag + "=" + value);
                return true;
            });
        EXPECT_EQ(read, c.read) << c.args.front();
        if (c.read) {
            EXPECT_EQ(m.frames, 3);
            EXPECT_EQ(m.seconds, 1.5);
            EXPECT_EQ(m.log, "x.csv");
            EXPECT_FALSE(m.crc);
            EXPECT_EQ(taken, (std::vector<std::string>{"--name=cam", "--list="}));
        }
    }
}
