// Storage for the identifiers declared in the generated header.
// windows.h first: the other system headers rely on its types.
#include <windows.h>
//
#include <ole2.h>
// initguid.h after the system headers: only the identifiers below get storage.
#include <initguid.h>
//
#include "NUV_link_api_h.h"
