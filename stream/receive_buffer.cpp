#include "receive_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "metadata.h"

namespace {

using Iterator = std::vector<std::uint8_t>::const_iterator;

// Every start code begins with a zero byte, and memchr finds those many times faster than a
// byte-by-byte search: a key picture is hundreds of kilobytes, a burst up to the cap megabytes.
Iterator find_start(Iterator from, Iterator end) {
    static_assert(NALU::start.size() == 4 && NALU::start[3] == 1);
    if (end - from < 4) return end;
    const std::uint8_t* const begin = &*from;
    const std::uint8_t* const limit = begin + (end - from) - 3;  // the last place one can begin
    for (const std::uint8_t* at = begin; at < limit; ++at) {
        at = static_cast<const std::uint8_t*>(
            std::memchr(at, 0, static_cast<std::size_t>(limit - at)));
        if (!at) break;
        if (at[1] == 0 && at[2] == 0 && at[3] == 1) return from + (at - begin);
    }
    return end;
}

// The newest rotation that the metadata units among `bytes` report.
std::optional<int> newest_rotation(Iterator begin, Iterator end) {
    std::optional<int> rotation;
    for (Iterator at = find_start(begin, end); at != end;) {
        Iterator next = find_start(at + NALU::start.size(), end);
        if (next - at > 4 && (at[4] & 0x1F) == NALU::META) {
            try {
                if (auto r = parse_rotation(NALU(&*at, static_cast<std::size_t>(next - at))))
                    rotation = r;
            } catch (const std::exception&) {
                // Not text: no rotation in it.
            }
        }
        at = next;
    }
    return rotation;
}

}  // namespace

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t length) {
    bool complete = false;
    {
        base::MutexLock guard(lock_);
        bytes_.insert(bytes_.end(), data, data + length);
        // The search resumes where it stopped, so asking after every append costs only the new
        // bytes.
        complete = on_unit_complete_ && find_unit().has_value();
    }
    if (complete) on_unit_complete_();
}

void ReceiveBuffer::clear() {
    base::MutexLock guard(lock_);
    drop_all();
}

void ReceiveBuffer::drop_all() {
    if (bytes_.size() > head_) gap_ = true;
    bytes_.clear();
    head_ = searched_ = first_searched_ = 0;
}

std::size_t ReceiveBuffer::size() const {
    base::MutexLock guard(lock_);
    return bytes_.size() - head_;
}

std::vector<std::uint8_t> ReceiveBuffer::snapshot() const {
    base::MutexLock guard(lock_);
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(head_), bytes_.end()};
}

std::optional<ReceiveBuffer::Dropped> ReceiveBuffer::cap() {
    base::MutexLock guard(lock_);
    if (bytes_.size() - head_ <= cap_bytes) return std::nullopt;
    Dropped dropped;
    dropped.bytes = bytes_.size() - head_;
    dropped.rotation =
        newest_rotation(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), bytes_.end());
    drop_all();
    // Give the memory back too: a burst must not pin 2 MiB for the rest of the run.
    bytes_.shrink_to_fit();
    return dropped;
}

bool ReceiveBuffer::take_gap() {
    base::MutexLock guard(lock_);
    return std::exchange(gap_, false);
}

std::optional<std::pair<std::size_t, std::size_t>> ReceiveBuffer::find_unit() {
    if (bytes_.size() - head_ <= 4) return std::nullopt;
    const auto origin = bytes_.cbegin();
    // Resume where the last look stopped, less a start code's length that may straddle it.
    const std::size_t overlap = NALU::start.size() - 1;
    const std::size_t first_from =
        std::max(head_, first_searched_ > overlap ? first_searched_ - overlap : 0);
    auto first = find_start(origin + static_cast<std::ptrdiff_t>(first_from), bytes_.cend());
    if (first == bytes_.cend()) {
        first_searched_ = bytes_.size();
        return std::nullopt;
    }
    auto from = std::max(
        first + NALU::start.size(),
        origin + static_cast<std::ptrdiff_t>(searched_ > overlap ? searched_ - overlap : 0));
    auto second = find_start(from, bytes_.cend());
    if (second == bytes_.cend()) {
        searched_ = bytes_.size();
        return std::nullopt;
    }
    return std::make_pair(static_cast<std::size_t>(first - origin),
                          static_cast<std::size_t>(second - origin));
}

bool ReceiveBuffer::has_unit() {
    base::MutexLock guard(lock_);
    return find_unit().has_value();
}

std::optional<NALU> ReceiveBuffer::next_nalu() {
    base::MutexLock guard(lock_);
    auto found = find_unit();
    if (!found) return std::nullopt;
    auto [first, second] = *found;
    NALU unit(bytes_.data() + first, second - first);
    head_ = searched_ = first_searched_ = second;
    // Give the front back once it outweighs what is left.
    if (head_ >= 64 * 1024 && head_ * 2 >= bytes_.size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        searched_ -= head_;
        first_searched_ -= head_;
        head_ = 0;
    }
    return unit;
}
