// NSUUID: a random (version 4) UUID, or one parsed from text; text is the platform's upper-case
// 8-4-4-4-12 form. Backed by libuuid.
#pragma once

#include <Foundation/NSObject.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class NSUUID : public NSObject {
  public:
    // A new random UUID ([NSUUID UUID], -init).
    NSUUID();
    explicit NSUUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
    static std::shared_ptr<NSUUID> UUID() { return std::make_shared<NSUUID>(); }

    std::string UUIDString() const;
    const std::array<uint8_t, 16>& getUUIDBytes() const { return bytes_; }
    bool isEqual(const NSUUID& other) const { return bytes_ == other.bytes_; }
    bool operator==(const NSUUID& other) const { return isEqual(other); }
    std::string description() const override;

  private:
    std::array<uint8_t, 16> bytes_;
};
