// NSSearchPathForDirectoriesInDomains for the Application Support folder of the user domain, the
// one folder the application keeps its data in. On Linux: $PLIMO_APPLICATION_SUPPORT_DIR when set
// (tests), else $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. Other directories
// and domains answer an empty list. The folder may not exist.
#pragma once

#include <string>
#include <vector>

typedef enum : unsigned long {
    NSApplicationDirectory = 1,
    NSLibraryDirectory = 5,
    NSCachesDirectory = 13,
    NSApplicationSupportDirectory = 14,
} NSSearchPathDirectory;

typedef enum : unsigned long {
    NSUserDomainMask = 1,
    NSLocalDomainMask = 2,
    NSNetworkDomainMask = 4,
    NSSystemDomainMask = 8,
    NSAllDomainsMask = 0x0ffff,
} NSSearchPathDomainMask;

// With expandTilde false a path inside the home folder comes back as "~/...".
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domainMask,
                                                             bool expandTilde);
// The user's home folder ($HOME, else the password database).
std::string NSHomeDirectory();
