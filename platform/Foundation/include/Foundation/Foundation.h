// The Foundation classes and functions the application and the extension use.
#pragma once

#include <Foundation/FoundationErrors.h>
#include <Foundation/NSBundle.h>
#include <Foundation/NSFileManager.h>
#include <Foundation/NSLocale.h>
#include <Foundation/NSObject.h>
#include <Foundation/NSPathUtilities.h>
#include <Foundation/NSPropertyList.h>
#include <Foundation/NSURL.h>
#include <Foundation/NSUUID.h>
