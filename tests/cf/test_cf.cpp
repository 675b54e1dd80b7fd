#include "cf/cf.h"
#include "cf/ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string text_of(CFTypeRef s) {
    return CFStringGetCStringPtr(static_cast<CFStringRef>(s), kCFStringEncodingUTF8);
}

TEST(Holders, KeyTextsComeFromThePlatformConstants) {
    EXPECT_EQ(cf::key::kIOSurfaceWidth, "IOSurfaceWidth");
    EXPECT_EQ(cf::key::kIOSurfaceBytesPerRow, "IOSurfaceBytesPerRow");
    EXPECT_EQ(cf::key::kCVPixelBufferPixelFormatTypeKey, text_of(kCVPixelBufferPixelFormatTypeKey));
}

TEST(Holders, DictionaryFromBooleanAndInteger) {
    cf::CFDictionary holder({{"flag", true}, {"count", int64_t(7)}});
    auto dict = static_cast<CFDictionaryRef>(holder.native());
    ASSERT_NE(dict, nullptr);
    ASSERT_EQ(CFDictionaryGetCount(dict), 2);
    ASSERT_EQ(holder.dict().size(), 2u);

    // Keys are the holder's own strings (the dictionary compares by identity) in the map's order.
    const auto& [flag_key, flag_value] = holder.dict()[0];
    const auto& [count_key, count_value] = holder.dict()[1];
    EXPECT_EQ(text_of(flag_key->native()), "flag");
    EXPECT_EQ(CFDictionaryGetValue(dict, flag_key->native()), kCFBooleanTrue);
    auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(dict, count_key->native()));
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(CFNumberGetType(number), kCFNumberSInt32Type);
    int32_t seven = 0;
    ASSERT_TRUE(CFNumberGetValue(number, kCFNumberSInt32Type, &seven));
    EXPECT_EQ(seven, 7);
    // The dictionary took no references: the holders are the only owners.
    EXPECT_EQ(CFGetRetainCount(count_key->native()), 1);
    EXPECT_EQ(CFGetRetainCount(number), 1);
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("flag")), nullptr);

    cf::CFDictionary empty(cf::Entries{});
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(empty.native())), 0);
}

TEST(Holders, NumbersKeepTheLow32Bits) {
    struct Case {
        int64_t given;
        int32_t kept;
    };
    for (Case c : {Case{7, 7}, Case{-1, -1}, Case{int64_t(INT32_MAX) + 1, INT32_MIN},
                   Case{(int64_t(1) << 32) + 5, 5}}) {
        cf::CFNumber n(c.given);
        EXPECT_EQ(n.value(), c.kept) << c.given;
        int32_t stored = 0;
        ASSERT_TRUE(
            CFNumberGetValue(static_cast<CFNumberRef>(n.native()), kCFNumberSInt32Type, &stored));
        EXPECT_EQ(stored, c.kept) << c.given;
    }
}

TEST(Holders, StringCutAtEmbeddedNul) {
    cf::CFString s(std::string("ab\0cd", 5));
    ASSERT_NE(s.native(), nullptr);
    EXPECT_EQ(text_of(s.native()), "ab");
    EXPECT_EQ(CFStringGetLength(static_cast<CFStringRef>(s.native())), 2);
    cf::CFString invalid("\xFF");
    EXPECT_TRUE(invalid.empty());
}

TEST(Holders, ObjectViewIsCachedAndHoldsItsOwnReference) {
    cf::CFString s("text");
    CFTypeRef native = s.native();
    cf::ObjectViewPtr view = s.objc_object();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->get(), native);
    EXPECT_EQ(cf::objc_object(s), view);  // cached
    EXPECT_EQ(CFGetRetainCount(native), 2);
    EXPECT_NE(view->description().find("{contents = \"text\"}"), std::string::npos);

    // retain() gives one reference to a new owner and drops the cached view; the copy kept here
    // still holds its reference until it goes.
    s.retain();
    EXPECT_EQ(s.native(), native);
    EXPECT_EQ(CFGetRetainCount(native), 3);
    view.reset();
    EXPECT_EQ(CFGetRetainCount(native), 2);     // the holder's + the new owner's
    cf::ObjectViewPtr fresh = s.objc_object();  // made anew
    EXPECT_EQ(CFGetRetainCount(native), 3);
    CFRelease(native);                                                   // the new owner lets go
    CFStringRef typed = cf::CFRetain(static_cast<CFStringRef>(native));  // keeps its type
    EXPECT_EQ(CFStringGetLength(typed), 4);
    CFRelease(typed);

    cf::ObjCObject empty;
    EXPECT_EQ(empty.objc_object(), nullptr);
    EXPECT_EQ(cf::objc_object(empty), nullptr);
    EXPECT_THROW(empty.retain(), std::runtime_error);
    empty.release();
    empty.release();
}

TEST(Holders, BaseHolderNeverReleasesOnDestruction) {
    CFStringRef s = CFStringCreateWithCString(nullptr, "kept", kCFStringEncodingUTF8);
    {
        cf::ObjCObject holder(s);
        ASSERT_NE(holder.objc_object(), nullptr);
    }
    EXPECT_EQ(CFGetRetainCount(s), 1);  // the view's reference went with it, the caller's stays
    {
        cf::ObjCObject holder(s);
        CFRetain(s);
        holder.release();  // an explicit release does release
        EXPECT_TRUE(holder.empty());
    }
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

TEST(Holders, PixelBuffer) {
    cf::CVPixelBuffer plain(320, 240, kCVPixelFormatType_32BGRA);
    auto buffer = static_cast<CVPixelBufferRef>(const_cast<void*>(plain.native()));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), 320u);
    EXPECT_TRUE(plain.attributes().dict().empty());
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(plain.attributes().native())), 0);

    cf::CVPixelBuffer with(8, 8, kCVPixelFormatType_32RGBA,
                           cf::Entries{{cf::key::kCVPixelBufferCGImageCompatibilityKey, true},
                                       {cf::key::kCVPixelBufferWidthKey, int64_t(8)}});
    EXPECT_EQ(with.attributes().dict().size(), 2u);
    EXPECT_FALSE(with.empty());

    try {
        cf::CVPixelBuffer bad(8, 8, 0x3F3F3F3F);
        ADD_FAILURE() << "an unsupported format was accepted";
    } catch (const cf::CVReturnError& e) {
        EXPECT_EQ(e.status(), kCVReturnInvalidPixelFormat);
    }
}

TEST(Holders, EmptySurfaceHolder) {
    cf::IOSurface none({{cf::key::kIOSurfaceWidth, 640}});  // no height: no surface
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), (std::pair<int64_t, int64_t>(0, 0)));
    EXPECT_EQ(none.get_use_count(), 0);
    EXPECT_EQ(none.objc_object(), nullptr);
    none.release();
    EXPECT_THROW(none.retain(), std::runtime_error);
    EXPECT_THROW(cf::IOSurface::from_native(nullptr), std::invalid_argument);
    EXPECT_THROW(cf::CFDictionary::from_native(nullptr), std::invalid_argument);
}

// The use count stays balanced however a holder is made and let go, and a holder never gives
// back a use that another owner (here a pixel buffer) holds.
TEST(Holders, SurfaceUseCountsStayBalanced) {
    auto made = std::make_unique<cf::IOSurface>(std::vector<std::pair<std::string, int64_t>>{
        {cf::key::kIOSurfaceWidth, 64}, {cf::key::kIOSurfaceHeight, 32}});
    ASSERT_FALSE(made->empty());
    EXPECT_EQ(made->size(), (std::pair<int64_t, int64_t>(64, 32)));
    IOSurfaceRef surface = made->surface();
    CFRetain(surface);  // kept by the test to look at the count afterwards

    CVPixelBufferRef user = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &user), kCVReturnSuccess);
    EXPECT_EQ(made->get_use_count(), 1);

    made->retain();  // one reference and one use for a new owner
    EXPECT_EQ(made->get_use_count(), 2);
    made->release();
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 1);
    EXPECT_EQ(CFGetRetainCount(surface), 3);  // the test's, the pixel buffer's, the new owner's
    CFRelease(surface);                       // the new owner lets go
    made.reset();                             // already released: nothing more
    EXPECT_EQ(CFGetRetainCount(surface), 2);

    // Adopting a reference: destruction gives it back but no use count it never took.
    CFRetain(surface);
    auto adopted = cf::IOSurface::from_native(surface);
    int64_t width = 0;
    auto values = static_cast<CFDictionaryRef>(adopted->properties().native());
    ASSERT_TRUE(
        CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(values, kIOSurfaceWidth)),
                         kCFNumberSInt64Type, &width));
    EXPECT_EQ(width, 64);
    EXPECT_EQ(CFGetRetainCount(values), 1);  // the properties holder owns the copy's one reference
    adopted.reset();
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 1);  // still the pixel buffer's
    EXPECT_EQ(CFGetRetainCount(surface), 2);

    CVPixelBufferRelease(user);
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
    CFRelease(surface);
}

TEST(Holders, SelfRunPrintsHolderThenView) {
    const char* tools = std::getenv("PLIMO_TOOLS_DIR");
    ASSERT_NE(tools, nullptr);
    std::string command = std::string(tools) + "/plimo-cf";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char chunk[512];
    while (size_t n = fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
    ASSERT_EQ(pclose(out), 0) << text;
    size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string holder = text.substr(0, newline);
    std::string view = text.substr(newline + 1);
    EXPECT_EQ(holder.rfind("IOSurface(native=0x", 0), 0u) << holder;
    EXPECT_NE(holder.find("size=(640, 480)"), std::string::npos) << holder;
    EXPECT_EQ(view.rfind("<IOSurface 0x", 0), 0u) << view;
    EXPECT_NE(view.find("width = 640, height = 480"), std::string::npos) << view;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// One reference per holder: copies count one more, moves and out() pass it on, release() hands it
// over, and nothing is given back twice.
TEST(Ref, CountsOneReferencePerHolder) {
    CFStringRef s = CFStringCreateWithCString(nullptr, "counted", kCFStringEncodingUTF8);
    {
        auto adopted = cf::Ref<CFStringRef>::adopt(s);
        EXPECT_EQ(CFGetRetainCount(s), 1);
        auto retained = cf::Ref<CFStringRef>::retain(s);
        cf::Ref<CFStringRef> copy = retained;
        EXPECT_EQ(CFGetRetainCount(s), 3);
        cf::Ref<CFStringRef> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_TRUE(moved == adopted);
        moved = moved;  // assigning itself keeps its reference
        EXPECT_EQ(CFGetRetainCount(s), 3);
        retained.reset();
        EXPECT_EQ(CFGetRetainCount(s), 2);
        CFStringRef handed = moved.release();
        EXPECT_EQ(CFGetRetainCount(s), 2);
        CFRelease(handed);
        EXPECT_EQ(CFGetRetainCount(s), 1);
        CFRetain(s);  // kept past the holders' end, to read the count
    }
    EXPECT_EQ(CFGetRetainCount(s), 1);

    cf::Ref<CFStringRef> written = cf::Ref<CFStringRef>::retain(s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    *written.out() = CFStringCreateWithCString(nullptr, "new", kCFStringEncodingUTF8);
    EXPECT_EQ(CFGetRetainCount(s), 1);  // out() gave the old one back first
    EXPECT_EQ(CFGetRetainCount(written.get()), 1);
    EXPECT_FALSE(cf::Ref<CFStringRef>::retain(nullptr));
    CFRelease(s);
}

}  // namespace
