#include <Foundation/NSUUID.h>

#include <uuid/uuid.h>

NSUUID::NSUUID() {
    uuid_generate_random(bytes_.data());
}

std::shared_ptr<NSUUID> NSUUID::initWithUUIDString(const std::string& string) {
    // uuid_parse reads exactly 36 characters; anything longer would be accepted by its prefix.
    if (string.size() != 36) return nullptr;
    std::array<uint8_t, 16> bytes{};
    if (uuid_parse(string.c_str(), bytes.data()) != 0) return nullptr;
    return std::make_shared<NSUUID>(bytes);
}

std::string NSUUID::UUIDString() const {
    char text[37];
    uuid_unparse_upper(bytes_.data(), text);
    return text;
}

std::string NSUUID::description() const {
    return "<NSUUID> " + UUIDString();
}
