/*
 * Fills an identifier with random bytes and formats it as uppercase text.
 */
#include <Foundation/NSUUID.h>

#include <uuid/uuid.h>

NSUUID::NSUUID() {
    uuid_generate_random(bytes_.data());
}

std::string NSUUID::UUIDString() const {
    // 36 characters plus the NUL.
    char text[37];
    uuid_unparse_upper(bytes_.data(), text);
    return text;
}

std::string NSUUID::description() const {
    return "<NSUUID> " + UUIDString();
}
