// Foundation's Cocoa error domain and the file error codes that the file manager answers, with the
// platform's values.
#pragma once

inline const char* const NSCocoaErrorDomain = "NSCocoaErrorDomain";

enum : long {
    NSFileNoSuchFileError = 4,
    NSFileReadUnknownError = 256,
    NSFileReadNoPermissionError = 257,
    NSFileReadNoSuchFileError = 260,
    NSFileWriteUnknownError = 512,
    NSFileWriteNoPermissionError = 513,
    NSFileWriteFileExistsError = 516,
};
