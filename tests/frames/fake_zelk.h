// A stand-in libzelk whose answers the test sets and whose calls it records. Built in several
// variants (see CMakeLists.txt): platform "linux", "darwin" or null, without `platform`, or
// without zelk_video_get.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZelkVideo;

struct FakeZelk {
    // Answers.
    int new_status = 0;
    int color_format = 4;
    int decode_status = 0;
    std::uint8_t* decode_frame = nullptr;
    std::size_t decode_frame_size = 0;
    float width = 0;
    float height = 0;
    float other = -1.0f;
    void* surface = nullptr;
    const char* address = nullptr;
    // Records.
    int new_calls = 0;
    std::size_t new_args[4] = {};
    int new_format = -1;
    ZelkVideo* handle = nullptr;  // what new handed out
    int free_calls = 0;
    ZelkVideo* freed = nullptr;
    int color_format_calls = 0;
    int decode_calls = 0;
    std::size_t decode_size = 0;
    bool decode_outputs_preset = false;  // frame pointer null and size 0 on entry
    char property[64] = {};
};

extern "C" FakeZelk* fake_zelk_control();
