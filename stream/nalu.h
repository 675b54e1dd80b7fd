// One unit of the phone's H.264 Annex B stream, its 4-byte start code included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class NALU {
  public:
    static constexpr std::array<std::uint8_t, 4> start{0, 0, 0, 1};
    static const std::map<int, std::string> types;
    static constexpr int META = 31;

    NALU(const std::uint8_t* data, std::size_t length) : buffer_(data, data + length) {}
    explicit NALU(std::vector<std::uint8_t> bytes) : buffer_(std::move(bytes)) {}

    // Low five bits of the header byte; 0 for a unit that has no header byte.
    int type() const { return size() > 4 ? buffer_[4] & 0x1F : 0; }
    std::size_t size() const { return buffer_.size(); }
    const std::uint8_t* data() const { return buffer_.data(); }
    // The whole unit; never changed after construction.
    const std::vector<std::uint8_t>& buffer() const { return buffer_; }
    // Diagnostics: "<NALU type=IDR size=20 hex=0x00000001...>".
    std::string text() const;

  private:
    std::vector<std::uint8_t> buffer_;
};
