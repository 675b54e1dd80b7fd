// CFNumber: integers kept as int64, floating values as double.
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFRuntime.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

namespace {

// Numbers are stored in one of two immutable fields, a 64-bit integer or a double, chosen by a
// canonical type that is fixed at creation. Callers' type codes pass through one mapping first,
// and the result decides how many bytes are read from or written to the caller's buffer. Reading a
// value converts the stored field to the requested type and reports whether anything was lost.
// Equality goes through the comparison function, so it works by value across types, and hashing
// treats integral doubles as integers to match.
constexpr CFTypeID kTypeNumber = 4;

// The canonical type (SInt8..Float64) and byte size of each number type; 0 for unknown.
CFNumberType canonical(CFNumberType type) {
    switch (type) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            return kCFNumberSInt8Type;
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            return kCFNumberSInt16Type;
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            return kCFNumberSInt32Type;
        // These names all denote 8-byte integers on a 64-bit Unix platform, so each of them moves
        // 8 bytes through the caller's pointer.
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType:
        case kCFNumberNSIntegerType:
            return kCFNumberSInt64Type;
        case kCFNumberFloat32Type:
        case kCFNumberFloatType:
            return kCFNumberFloat32Type;
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
        // CGFloat is a typedef of double in CGGeometry.h, so it shares the 8-byte case.
        case kCFNumberCGFloatType:
            return kCFNumberFloat64Type;
        default:
            return 0;
    }
}

// Expects the result of canonical(); an alias such as kCFNumberIntType would fall to the default
// and be named as Float64.
const char* type_name(CFNumberType canonical_type) {
    switch (canonical_type) {
        case kCFNumberSInt8Type:
            return "kCFNumberSInt8Type";
        case kCFNumberSInt16Type:
            return "kCFNumberSInt16Type";
        case kCFNumberSInt32Type:
            return "kCFNumberSInt32Type";
        case kCFNumberSInt64Type:
            return "kCFNumberSInt64Type";
        case kCFNumberFloat32Type:
            return "kCFNumberFloat32Type";
        default:
            return "kCFNumberFloat64Type";
    }
}

bool is_float(CFNumberType canonical_type) {
    return canonical_type == kCFNumberFloat32Type || canonical_type == kCFNumberFloat64Type;
}

}  // namespace

struct __CFNumber : __CFRuntimeBase {
    __CFNumber(CFNumberType type, int64_t integer, double floating)
        : __CFRuntimeBase(kTypeNumber), type_(type), integer_(integer), floating_(floating) {}

    // The plus flag prints a sign on positive values too, so an SInt32 of 5 gives "value = +5,
    // type = kCFNumberSInt32Type". Seventeen significant digits are enough to recover a double
    // exactly.
    std::string cf_describe() const override {
        char text[96];
        if (is_float(type_)) {
            std::snprintf(text, sizeof text, "value = %+.17g, type = %s", floating_,
                          type_name(type_));
        } else {
            std::snprintf(text, sizeof text, "value = %+lld, type = %s",
                          static_cast<long long>(integer_), type_name(type_));
        }
        return text;
    }
    // CFEqual has already matched the type identifiers, which is what makes the downcast valid. An
    // integer 1 and a double 1.0 come out equal.
    bool cf_equal(const __CFRuntimeBase& other) const override {
        return CFNumberCompare(this, static_cast<const __CFNumber*>(&other), nullptr) ==
               kCFCompareEqualTo;
    }
    CFHashCode cf_hash() const override {
        // Equal numbers hash alike whatever their types: integral doubles hash as integers.
        if (is_float(type_)) {
            double whole;
            // A double 3.0 takes this path and hashes as the integer 3. The limit sits just below
            // 2^63, so the cast cannot overflow; infinity has a zero fraction but fails the limit
            // and is hashed as a double.
            if (std::modf(floating_, &whole) == 0.0 && std::fabs(whole) < 9.2e18)
                return std::hash<int64_t>()(static_cast<int64_t>(whole));
            return std::hash<double>()(floating_);
        }
        return std::hash<int64_t>()(integer_);
    }

    // The caller's alias is not kept: a number created as kCFNumberIntType reports
    // kCFNumberSInt32Type.
    const CFNumberType type_;  // canonical
    const int64_t integer_;    // valid for integer types
    const double floating_;    // valid for floating types
};

CFTypeID CFNumberGetTypeID(void) {
    return kTypeNumber;
}

// Copies the value out of valuePtr, which may be unaligned because the bytes go through memcpy.
// The caller owns the returned reference. An unknown type or a null pointer gives null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    CFNumberType type = canonical(theType);
    if (type == 0 || valuePtr == nullptr) return nullptr;
    int64_t integer = 0;
    double floating = 0;
    switch (type) {
        case kCFNumberSInt8Type: {
            int8_t v;
            std::memcpy(&v, valuePtr, 1);
            // The assignment sign-extends, so the byte 0xFF is stored as -1 and not 255.
            integer = v;
            break;
        }
        case kCFNumberSInt16Type: {
            int16_t v;
            std::memcpy(&v, valuePtr, 2);
            integer = v;
            break;
        }
        case kCFNumberSInt32Type: {
            int32_t v;
            std::memcpy(&v, valuePtr, 4);
            integer = v;
            break;
        }
        case kCFNumberSInt64Type: {
            std::memcpy(&integer, valuePtr, 8);
            break;
        }
        case kCFNumberFloat32Type: {
            float v;
            std::memcpy(&v, valuePtr, 4);
            // Widening is exact but does not restore lost digits: a float 0.1 is kept as about
            // 0.100000001490116, which differs from the double 0.1.
            floating = v;
            break;
        }
        default: {
            std::memcpy(&floating, valuePtr, 8);
            break;
        }
    }
    return new __CFNumber(type, integer, floating);
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    return _CFRuntimeCast<const __CFNumber>(number, kTypeNumber, "CFNumberGetType")->type_;
}

namespace {

// Converts the stored value to T, writes it to out even when it does not fit, and answers whether
// it survived unchanged.
template <class T>
bool store_integer(const __CFNumber* n, void* out) {
    T v;
    bool exact;
    if (is_float(n->type_)) {
        double d = n->floating_;
        // Truncate toward zero, saturating outside the target's range (NaN becomes 0).
        if (std::isnan(d)) {
            // NaN is tested first because it fails both range comparisons below and would reach
            // the cast, where converting it to an integer is undefined.
            v = 0;
        } else if (d <= static_cast<double>(std::numeric_limits<T>::min())) {
            v = std::numeric_limits<T>::min();
        } else if (d >= static_cast<double>(std::numeric_limits<T>::max())) {
            // INT64_MAX rounds up to 2^63 as a double, so the test must be >= to keep 2^63 itself
            // away from the cast below.
            v = std::numeric_limits<T>::max();
        } else {
            v = static_cast<T>(d);
        }
        // For int8_t, 3.9 becomes 3 and 300.0 becomes 127, and both answer false. NaN compares
        // unequal to everything, so its 0 also answers false.
        exact = static_cast<double>(v) == d;
    } else {
        // Integers keep their low bits, as a C conversion does.
        v = static_cast<T>(n->integer_);
        // For int8_t, 300 keeps its low byte and becomes 44, which no longer matches, so the
        // answer is false.
        exact = static_cast<int64_t>(v) == n->integer_;
    }
    std::memcpy(out, &v, sizeof v);
    return exact;
}

}  // namespace

// A false answer has two meanings: for an unknown type or null buffer nothing is written, while
// for a lossy conversion the converted value is still stored.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
    const auto* n = _CFRuntimeCast<const __CFNumber>(number, kTypeNumber, "CFNumberGetValue");
    CFNumberType type = canonical(theType);
    if (type == 0 || valuePtr == nullptr) return false;
    switch (type) {
        case kCFNumberSInt8Type:
            return store_integer<int8_t>(n, valuePtr);
        case kCFNumberSInt16Type:
            return store_integer<int16_t>(n, valuePtr);
        case kCFNumberSInt32Type:
            return store_integer<int32_t>(n, valuePtr);
        case kCFNumberSInt64Type:
            return store_integer<int64_t>(n, valuePtr);
        case kCFNumberFloat32Type: {
            double d = is_float(n->type_) ? n->floating_ : static_cast<double>(n->integer_);
            float f = static_cast<float>(d);
            std::memcpy(valuePtr, &f, sizeof f);
            // Converting back reveals rounding: the integer 16777217 becomes 16777216 as a float,
            // so the answer is false. NaN needs its own test because it never equals itself.
            return is_float(n->type_)
                       ? (static_cast<double>(f) == d || std::isnan(d))
                       : static_cast<int64_t>(f) == n->integer_ && std::fabs(f) < 9.2e18f;
        }
        default: {
            double d = is_float(n->type_) ? n->floating_ : static_cast<double>(n->integer_);
            std::memcpy(valuePtr, &d, sizeof d);
            // A stored float or double always fits a double. For integers the range test must
            // precede the cast, since INT64_MAX becomes 2^63, which int64 cannot hold.
            // 9007199254740993 rounds to 9007199254740992 and answers false.
            return is_float(n->type_) ||
                   (std::fabs(d) < 9.2e18 && static_cast<int64_t>(d) == n->integer_);
        }
    }
}

CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void*) {
    const auto* a = _CFRuntimeCast<const __CFNumber>(number, kTypeNumber, "CFNumberCompare");
    const auto* b = _CFRuntimeCast<const __CFNumber>(otherNumber, kTypeNumber, "CFNumberCompare");
    // Two integers are compared directly, without any floating conversion.
    if (!is_float(a->type_) && !is_float(b->type_)) {
        return a->integer_ < b->integer_   ? kCFCompareLessThan
               : a->integer_ > b->integer_ ? kCFCompareGreaterThan
                                           : kCFCompareEqualTo;
    }
    // Mixed or floating: compare as long double, exact for every int64 on x86_64.
    long double x = is_float(a->type_) ? a->floating_ : static_cast<long double>(a->integer_);
    // The integer 9007199254740993 is thus greater than the double 9007199254740992.0; converting
    // it to double would have made the two equal.
    long double y = is_float(b->type_) ? b->floating_ : static_cast<long double>(b->integer_);
    return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
