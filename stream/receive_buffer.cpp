#include "receive_buffer.h"

#include <algorithm>

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t length) {
    std::lock_guard guard(lock_);
    bytes_.insert(bytes_.end(), data, data + length);
}

void ReceiveBuffer::clear() {
    std::lock_guard guard(lock_);
    bytes_.clear();
}

std::size_t ReceiveBuffer::size() const {
    std::lock_guard guard(lock_);
    return bytes_.size();
}

std::vector<std::uint8_t> ReceiveBuffer::snapshot() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

bool ReceiveBuffer::cap() {
    std::lock_guard guard(lock_);
    if (bytes_.size() <= cap_bytes) return false;
    bytes_.clear();
    // Give the memory back too: a burst must not pin 2 MiB for the rest of the run.
    bytes_.shrink_to_fit();
    return true;
}

std::optional<NALU> ReceiveBuffer::next_nalu() {
    std::lock_guard guard(lock_);
    if (bytes_.size() <= 4) return std::nullopt;
    auto first = std::search(bytes_.begin(), bytes_.end(), NALU::start.begin(), NALU::start.end());
    if (first == bytes_.end()) return std::nullopt;
    auto body = first + NALU::start.size();
    auto second = std::search(body, bytes_.end(), NALU::start.begin(), NALU::start.end());
    if (second == bytes_.end()) return std::nullopt;
    NALU unit(std::vector<std::uint8_t>(first, second));
    bytes_.erase(bytes_.begin(), second);
    return unit;
}
