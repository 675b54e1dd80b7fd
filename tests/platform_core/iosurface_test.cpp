/*
 * Builds surfaces from property dictionaries and compares their geometry, planes, lock seeds and
 * use counts with values worked out by hand. Several tests export a surface as a descriptor plus
 * an IOSurfaceSharedInfo and rebuild a second object over the same memory, either in this process
 * or, through send_surface and receive_surface, in a forked child. Such objects share pixels and
 * use count, so a change through one must show through the other. References from create and
 * lookup calls are released by the test, and descriptors are closed separately. The check for
 * freed memory searches /proc, so it relies on Linux.
 */
#include <IOSurface/IOSurface.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBGRA = 0x42475241;

// A properties dictionary; entries with a negative value are left out.
CFDictionaryRef properties(std::vector<std::pair<CFStringRef, int64_t>> entries) {
    // The type callbacks make the dictionary retain its keys and values, which is why the number
    // can be released right after it is stored. The caller owns the returned dictionary.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (auto [key, value] : entries) {
        // Zero is stored like a positive value, so the cases with a zero width or zero bytes per
        // element do reach IOSurfaceCreate instead of looking like a missing key.
        if (value < 0) continue;
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
        CFDictionarySetValue(d, key, n);
        CFRelease(n);
    }
    return d;
}

// Returns a reference the caller must release, or null when creation is refused. Passing a
// negative format leaves the format key out.
IOSurfaceRef make_surface(int64_t width, int64_t height, int64_t format = kBGRA) {
    CFDictionaryRef p = properties(
        {{kIOSurfaceWidth, width}, {kIOSurfaceHeight, height}, {kIOSurfacePixelFormat, format}});
    IOSurfaceRef s = IOSurfaceCreate(p);
    CFRelease(p);
    return s;
}

// Whether this process still has the surface's memfd open or mapped.
bool process_holds_memfd(IOSurfaceID id) {
    // The trailing space ends the number, so id 1 does not match the memfd of id 12. The same
    // space is added to each searched text, because the name may be the last thing in it.
    std::string name = "memfd:IOSurface:" + std::to_string(id) + " ";
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if ((line + " ").find(name) != std::string::npos) return true;
    }
    // A mapping outlives the close of its descriptor and a descriptor can be open without a
    // mapping, so the maps and the descriptor table both have to be searched.
    DIR* dir = opendir("/proc/self/fd");
    bool found = false;
    while (dirent* e = readdir(dir)) {
        // readlink writes no terminator. The zeroed buffer and the size less one guarantee that a
        // zero byte follows even a target that was cut off.
        char target[256] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            (std::string(target) + " ").find(name) != std::string::npos)
            found = true;
    }
    closedir(dir);
    return found;
}

TEST(IOSurface, GeometryFromProperties) {
    struct Case {
        const char* what;
        int64_t width, height, format, bpe, bpr;
        std::optional<size_t> want_bpe, want_bpr;
    };
    // In the inputs -1 means the key is absent, and an empty want_bpe means creation must fail.
    // For the aligned row, 641 pixels of 4 bytes are 2564 bytes, and the next multiple of 64 is 41
    // * 64 = 2624. The refused stride of 399 is one byte short of 100 * 4 = 400.
    const Case cases[] = {
        {"size only", 640, 480, -1, -1, -1, 1, 640},
        {"32-bit format, row aligned to 64", 641, 10, kBGRA, -1, -1, 4, 2624},
        {"explicit stride kept", 100, 10, kBGRA, 4, 448, 4, 448},
        {"stride shorter than a row", 100, 10, kBGRA, 4, 399, std::nullopt, std::nullopt},
        {"no height", 100, -1, kBGRA, -1, -1, std::nullopt, std::nullopt},
        {"zero width", 0, 10, kBGRA, -1, -1, std::nullopt, std::nullopt},
        {"too wide", 70000, 10, kBGRA, -1, -1, std::nullopt, std::nullopt},
        {"zero bytes per element", 10, 10, kBGRA, 0, -1, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        CFDictionaryRef p = properties({{kIOSurfaceWidth, c.width},
                                        {kIOSurfaceHeight, c.height},
                                        {kIOSurfacePixelFormat, c.format},
                                        {kIOSurfaceBytesPerElement, c.bpe},
                                        {kIOSurfaceBytesPerRow, c.bpr}});
        IOSurfaceRef s = IOSurfaceCreate(p);
        CFRelease(p);
        if (!c.want_bpe) {
            EXPECT_EQ(s, nullptr) << c.what;
            if (s) CFRelease(s);
            continue;
        }
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(IOSurfaceGetWidth(s), size_t(c.width)) << c.what;
        EXPECT_EQ(IOSurfaceGetHeight(s), size_t(c.height)) << c.what;
        EXPECT_EQ(IOSurfaceGetBytesPerElement(s), *c.want_bpe) << c.what;
        EXPECT_EQ(IOSurfaceGetBytesPerRow(s), *c.want_bpr) << c.what;
        // The allocation is exactly rows times stride: 2624 * 10 = 26240 bytes in the 641-pixel
        // case.
        EXPECT_EQ(IOSurfaceGetAllocSize(s), *c.want_bpr * size_t(c.height)) << c.what;
        EXPECT_EQ(IOSurfaceGetPixelFormat(s), c.format < 0 ? 0u : uint32_t(c.format)) << c.what;
        // The whole allocation is writable.
        std::memset(IOSurfaceGetBaseAddress(s), 0xAB, IOSurfaceGetAllocSize(s));
        CFRelease(s);
    }

    // A value that is not a number is refused.
    CFDictionaryRef height_only = properties({{kIOSurfaceHeight, 4}});
    CFMutableDictionaryRef bad = CFDictionaryCreateMutableCopy(nullptr, 0, height_only);
    CFRelease(height_only);
    CFDictionarySetValue(bad, kIOSurfaceWidth, CFSTR("640"));
    EXPECT_EQ(IOSurfaceCreate(bad), nullptr);
    CFRelease(bad);
}

// Keys made at run time in a dictionary without callbacks (compared by identity there) still
// name the properties: the surface reads its properties by key text.
// The two-plane 4:2:0 formats: luma, then Cb/Cr pairs at half the size (rounded up), both inside
// the memory, also once the surface is rebuilt from its descriptor; a one-plane surface answers
// for plane 0 as a whole and for no other.
TEST(IOSurface, FourTwoZeroSurfacesHaveTwoPlanes) {
    for (uint32_t format : {0x34323076u /*420v*/, 0x34323066u /*420f*/}) {
        // The odd sizes exercise the rounding: 37x23 has a chroma plane of 19x12 pairs, and 1x1
        // still has one whole pair.
        for (auto [w, h] : {std::pair{64, 48}, std::pair{37, 23}, std::pair{1, 1}}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            IOSurfaceRef s = make_surface(w, h, format);
            ASSERT_NE(s, nullptr);
            IOSurfaceSharedInfo info;
            int fd = IOSurfaceCreateFileDescriptor(s, &info);
            ASSERT_GE(fd, 0);
            IOSurfaceRef other = IOSurfaceLookupFromFileDescriptor(fd, &info);
            ASSERT_NE(other, nullptr);
            // The rebuilt object has to pass the same checks as the original, with addresses taken
            // from its own base.
            for (IOSurfaceRef x : {s, other}) {
                EXPECT_EQ(IOSurfaceGetPlaneCount(x), 2u);
                EXPECT_EQ(IOSurfaceGetBytesPerElement(x), 1u);
                const size_t widths[] = {size_t(w), size_t(w + 1) / 2};
                const size_t heights[] = {size_t(h), size_t(h + 1) / 2};
                auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(x));
                auto* end = base + IOSurfaceGetAllocSize(x);
                // Carries the end of the previous plane. Plane 1 may start there or later, so
                // padding between the planes is allowed but overlap is not.
                uint8_t* last_end = base;
                for (size_t p = 0; p < 2; ++p) {
                    EXPECT_EQ(IOSurfaceGetWidthOfPlane(x, p), widths[p]) << p;
                    EXPECT_EQ(IOSurfaceGetHeightOfPlane(x, p), heights[p]) << p;
                    // One byte for a luma sample, two for a Cb/Cr pair. A chroma row of the
                    // 37-pixel case therefore needs at least 19 * 2 = 38 bytes.
                    EXPECT_EQ(IOSurfaceGetBytesPerElementOfPlane(x, p), p + 1) << p;
                    const size_t row = IOSurfaceGetBytesPerRowOfPlane(x, p);
                    EXPECT_GE(row, widths[p] * (p + 1)) << p;
                    auto* plane = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(x, p));
                    EXPECT_GE(plane, last_end) << "planes overlap";
                    last_end = plane + row * heights[p];
                    EXPECT_LE(last_end, end) << p;
                }
                // Index 2 is the first one past the end and must give null or zero.
                EXPECT_EQ(IOSurfaceGetBaseAddressOfPlane(x, 2), nullptr);
                EXPECT_EQ(IOSurfaceGetWidthOfPlane(x, 2), 0u);
            }
            // Both objects see the same bytes of the chroma plane.
            static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(s, 1))[1] = 0x5A;
            EXPECT_EQ(static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(other, 1))[1], 0x5A);
            CFRelease(other);
            close(fd);
            CFRelease(s);
        }
    }
    // A surface without planes reports a count of 0, not 1, although the calls for plane 0 still
    // answer with the whole surface.
    IOSurfaceRef bgra = make_surface(10, 4);
    EXPECT_EQ(IOSurfaceGetPlaneCount(bgra), 0u);
    EXPECT_EQ(IOSurfaceGetBaseAddressOfPlane(bgra, 0), IOSurfaceGetBaseAddress(bgra));
    EXPECT_EQ(IOSurfaceGetBytesPerRowOfPlane(bgra, 0), IOSurfaceGetBytesPerRow(bgra));
    EXPECT_EQ(IOSurfaceGetWidthOfPlane(bgra, 0), 10u);
    EXPECT_EQ(IOSurfaceGetBaseAddressOfPlane(bgra, 1), nullptr);
    CFRelease(bgra);
}

TEST(IOSurface, PropertiesWithoutCallbacksAndFreshKeys) {
    // Null callbacks mean the dictionary neither retains nor releases its entries. The test's own
    // references must therefore last until the dictionary is gone, and the four objects are
    // released last.
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(kCFAllocatorSystemDefault, 0, nullptr, nullptr);
    CFStringRef w = CFStringCreateWithCString(nullptr, "IOSurfaceWidth", kCFStringEncodingUTF8);
    CFStringRef h = CFStringCreateWithCString(nullptr, "IOSurfaceHeight", kCFStringEncodingUTF8);
    int32_t wv = 640, hv = 480;
    CFNumberRef wn = CFNumberCreate(nullptr, kCFNumberSInt32Type, &wv);
    CFNumberRef hn = CFNumberCreate(nullptr, kCFNumberSInt32Type, &hv);
    CFDictionaryAddValue(d, w, wn);
    CFDictionaryAddValue(d, h, hn);
    IOSurfaceRef s = IOSurfaceCreate(d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(IOSurfaceGetWidth(s), 640u);
    EXPECT_EQ(IOSurfaceGetHeight(s), 480u);
    CFRelease(s);
    CFRelease(d);
    for (CFTypeRef o : {CFTypeRef(w), CFTypeRef(h), CFTypeRef(wn), CFTypeRef(hn)}) CFRelease(o);
}

TEST(IOSurface, AlignmentAndValues) {
    // Row strides round up to a multiple of 64: 800 becomes 13 * 64 = 832, and 832 stays as it is.
    // A width is not aligned, so 801 comes back unchanged.
    EXPECT_EQ(IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, 800), 832u);
    EXPECT_EQ(IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, 832), 832u);
    EXPECT_EQ(IOSurfaceAlignProperty(kIOSurfaceWidth, 801), 801u);

    IOSurfaceRef s = make_surface(640, 480);
    // The copied dictionary belongs to the test. The numbers read from it are borrowed and are
    // valid only until it is released.
    CFDictionaryRef all = IOSurfaceCopyAllValues(s);
    int64_t v = 0;
    ASSERT_TRUE(
        CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(all, kIOSurfaceWidth)),
                         kCFNumberSInt64Type, &v));
    EXPECT_EQ(v, 640);
    ASSERT_TRUE(CFNumberGetValue(
        static_cast<CFNumberRef>(CFDictionaryGetValue(all, CFSTR("IOSurfaceBytesPerRow"))),
        kCFNumberSInt64Type, &v));
    // 640 pixels of 4 bytes make 2560, already 40 * 64, so no padding is added.
    EXPECT_EQ(v, 2560);
    CFRelease(all);
    EXPECT_EQ(CFGetTypeID(s), IOSurfaceGetTypeID());
    CFRelease(s);
}

TEST(IOSurface, LockSeedAndLookup) {
    IOSurfaceRef s = make_surface(16, 16);
    // Starts at a value the surface would not report, so the later check for 0 shows that the lock
    // call wrote the seed.
    uint32_t seed = 99;
    // Unlocking a surface that is not locked is an error and must leave the seed alone, since the
    // next lock still reports 0.
    EXPECT_EQ(IOSurfaceUnlock(s, 0, nullptr), kIOReturnBadArgument);
    ASSERT_EQ(IOSurfaceLock(s, 0, &seed), kIOReturnSuccess);
    EXPECT_EQ(seed, 0u);
    ASSERT_EQ(IOSurfaceUnlock(s, 0, &seed), kIOReturnSuccess);
    EXPECT_EQ(seed, 1u);
    // The seed counts changes to the contents: the writable lock moved it from 0 to 1 on unlock,
    // and a read-only lock leaves it at 1.
    ASSERT_EQ(IOSurfaceLock(s, kIOSurfaceLockReadOnly, nullptr), kIOReturnSuccess);
    ASSERT_EQ(IOSurfaceUnlock(s, kIOSurfaceLockReadOnly, &seed), kIOReturnSuccess);
    EXPECT_EQ(seed, 1u);
    CFRelease(s);
}

TEST(IOSurface, UseCountsStayBalanced) {
    IOSurfaceRef s = make_surface(8, 8);
    EXPECT_FALSE(IOSurfaceIsInUse(s));
    IOSurfaceDecrementUseCount(s);  // nothing to give back: ignored
    EXPECT_EQ(IOSurfaceGetUseCount(s), 0);
    IOSurfaceIncrementUseCount(s);
    EXPECT_EQ(IOSurfaceGetUseCount(s), 1);
    EXPECT_TRUE(IOSurfaceIsInUse(s));

    // A second object of the same memory shares the count; the uses it still holds when it goes
    // are given back.
    IOSurfaceSharedInfo info;
    int fd = IOSurfaceCreateFileDescriptor(s, &info);
    ASSERT_GE(fd, 0);
    IOSurfaceRef other = IOSurfaceLookupFromFileDescriptor(fd, &info);
    // The second object stays usable after this close, so callers may drop the descriptor as soon
    // as the lookup returns.
    close(fd);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(IOSurfaceGetID(other), IOSurfaceGetID(s));
    IOSurfaceIncrementUseCount(other);
    IOSurfaceIncrementUseCount(other);
    EXPECT_EQ(IOSurfaceGetUseCount(s), 3);
    IOSurfaceDecrementUseCount(other);
    EXPECT_EQ(IOSurfaceGetUseCount(s), 2);
    // The count is 2 here: one use through s and one left on other. Releasing other gives back
    // just its own, which leaves 1.
    CFRelease(other);
    EXPECT_EQ(IOSurfaceGetUseCount(s), 1);
    IOSurfaceDecrementUseCount(s);
    EXPECT_EQ(IOSurfaceGetUseCount(s), 0);
    CFRelease(s);
}

// Sends a descriptor and a description over a Unix socket, as the camera service does.
void send_surface(int sock, IOSurfaceRef s) {
    IOSurfaceSharedInfo info;
    int fd = IOSurfaceCreateFileDescriptor(s, &info);
    ASSERT_GE(fd, 0);
    // The description travels as ordinary message bytes and the descriptor as ancillary data, so
    // both arrive in a single receive.
    iovec iov{&info, sizeof info};
    // CMSG_SPACE includes the padding after the payload and sizes the buffer, while cmsg_len below
    // takes CMSG_LEN, which leaves that padding out.
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ASSERT_EQ(sendmsg(sock, &msg, 0), ssize_t(sizeof info));
    // The message in flight holds its own reference to the open file, so the sender can close its
    // descriptor before the peer has read anything.
    close(fd);
}

// Counterpart of send_surface. Returns a reference owned by the caller, or null on a short
// message, a missing descriptor or a failed lookup.
IOSurfaceRef receive_surface(int sock) {
    IOSurfaceSharedInfo info;
    iovec iov{&info, sizeof info};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != ssize_t(sizeof info)) return nullptr;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return nullptr;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    IOSurfaceRef s = IOSurfaceLookupFromFileDescriptor(fd, &info);
    // Closed whether or not the lookup succeeded, so this function leaves no descriptor behind.
    close(fd);
    return s;
}

char wait_byte(int sock) {
    char b = 0;
    // End of file and read errors give 0, which matches none of the step letters, so a peer that
    // has died fails the step.
    return read(sock, &b, 1) == 1 ? b : 0;
}

TEST(IOSurface, SharedWithChildProcessAndFreedAfterLastUser) {
    IOSurfaceRef s = make_surface(64, 32);
    ASSERT_NE(s, nullptr);
    IOSurfaceID id = IOSurfaceGetID(s);
    auto* pixels = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s));
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, and pixels
    // shifted by less than 256 bytes would be noticed. Byte 37 holds 259 mod 256 = 3.
    for (size_t i = 0; i < IOSurfaceGetAllocSize(s); ++i) pixels[i] = uint8_t(i * 7);
    // This use is the count of 1 the child expects to find before it adds its own.
    IOSurfaceIncrementUseCount(s);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports with one byte per step and leaves with _exit (no gtest teardown).
        close(sv[0]);
        IOSurfaceRef mine = receive_surface(sv[1]);
        // A different exit code for each failing step lets the status printed by the parent tell
        // where the child stopped.
        if (mine == nullptr) _exit(10);
        if (IOSurfaceGetID(mine) != id || IOSurfaceGetWidth(mine) != 64 ||
            IOSurfaceGetUseCount(mine) != 1)
            _exit(11);
        auto* p = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(mine));
        for (size_t i = 0; i < IOSurfaceGetAllocSize(mine); ++i) {
            if (p[i] != uint8_t(i * 7)) _exit(12);
        }
        p[0] = 0x5A;
        IOSurfaceIncrementUseCount(mine);
        if (write(sv[1], "a", 1) != 1) _exit(13);
        // Holds the child's use in place until the parent has read the count of 2. Without this
        // wait the release below could come first.
        if (wait_byte(sv[1]) != 'b') _exit(14);
        CFRelease(mine);  // gives back its use and unmaps
        if (write(sv[1], "c", 1) != 1) _exit(15);
        _exit(0);
    }
    // With the parent's copy of the child's end closed, a child that exits early causes an end of
    // file here instead of a read that blocks forever.
    close(sv[1]);
    send_surface(sv[0], s);
    // 'a' arrives after the child's pixel write and its increment, and 'c' after its release, so
    // the counts of 2 and then 1 are read at settled moments.
    ASSERT_EQ(wait_byte(sv[0]), 'a');
    EXPECT_EQ(pixels[0], 0x5A);
    EXPECT_EQ(IOSurfaceGetUseCount(s), 2);
    ASSERT_EQ(write(sv[0], "b", 1), 1);
    ASSERT_EQ(wait_byte(sv[0]), 'c');
    EXPECT_EQ(IOSurfaceGetUseCount(s), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    close(sv[0]);

    // Shows that the search does find a live surface. Otherwise the check after the release could
    // pass merely because the name never matches.
    EXPECT_TRUE(process_holds_memfd(id));
    IOSurfaceDecrementUseCount(s);
    CFRelease(s);
    EXPECT_FALSE(process_holds_memfd(id));
}

TEST(IOSurface, LookupFromDescriptorRejectsInconsistentInput) {
    IOSurfaceRef s = make_surface(32, 8);
    IOSurfaceSharedInfo good;
    int fd = IOSurfaceCreateFileDescriptor(s, &good);
    ASSERT_GE(fd, 0);

    // A memfd of the right size that is not sealed, and a sealed one that is too small.
    int unsealed = memfd_create("plain", MFD_CLOEXEC);
    // The size is right, so the missing seals are what must cause the refusal.
    ASSERT_EQ(ftruncate(unsealed, off_t(good.file_size)), 0);
    int small = memfd_create("small", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The size is set before the seals are added, because the grow and shrink seals forbid any
    // later ftruncate.
    ASSERT_EQ(ftruncate(small, 4096), 0);
    ASSERT_EQ(fcntl(small, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);

    struct Case {
        const char* what;
        int fd;
        void (*edit)(IOSurfaceSharedInfo&);
    };
    // A good row is 32 * 4 = 128 bytes and the allocation 8 * 128 = 1024. A stride of 16 is too
    // short for a row, and 1000 rows would need 128000 bytes.
    const Case cases[] = {
        {"wrong magic", fd, [](IOSurfaceSharedInfo& i) { i.magic ^= 1; }},
        {"wrong version", fd, [](IOSurfaceSharedInfo& i) { i.version = 2; }},
        {"claims more memory than the descriptor has", fd,
         [](IOSurfaceSharedInfo& i) {
             // Both sizes grow by the same 1 MiB, so they still agree with each other and only the
             // real size of the descriptor contradicts them.
             i.alloc_size += 1 << 20;
             i.file_size += 1 << 20;
         }},
        {"file size not matching the allocation", fd,
         [](IOSurfaceSharedInfo& i) { i.file_size += 4096; }},
        {"row shorter than width", fd, [](IOSurfaceSharedInfo& i) { i.bytes_per_row = 16; }},
        {"rows beyond the allocation", fd, [](IOSurfaceSharedInfo& i) { i.height = 1000; }},
        {"header disagrees", fd, [](IOSurfaceSharedInfo& i) { i.id += 1; }},
        {"header disagrees on format", fd, [](IOSurfaceSharedInfo& i) { i.pixel_format = 1; }},
        {"unsealed memfd", unsealed, [](IOSurfaceSharedInfo&) {}},
        {"descriptor too small", small, [](IOSurfaceSharedInfo&) {}},
        {"no descriptor", -1, [](IOSurfaceSharedInfo&) {}},
    };
    for (const Case& c : cases) {
        // Edits go to a fresh copy, so one case cannot affect the next and the original
        // description stays valid for the final lookup.
        IOSurfaceSharedInfo info = good;
        c.edit(info);
        IOSurfaceRef got = IOSurfaceLookupFromFileDescriptor(c.fd, &info);
        EXPECT_EQ(got, nullptr) << c.what;
        if (got) CFRelease(got);
    }
    // The same descriptor with the unedited description is accepted, which ties the refusals above
    // to the edits.
    IOSurfaceRef ok = IOSurfaceLookupFromFileDescriptor(fd, &good);
    EXPECT_NE(ok, nullptr);
    if (ok) CFRelease(ok);
    close(fd);
    close(unsealed);
    close(small);
    IOSurfaceID id = IOSurfaceGetID(s);
    CFRelease(s);
    EXPECT_FALSE(process_holds_memfd(id));  // no failed lookup kept a descriptor or mapping
}

}  // namespace
