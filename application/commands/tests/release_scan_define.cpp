// The one place in this test binary that defines the release scan's hooks.
#define QUOREL_RELEASE_SCAN_DEFINE
#include "release_scan.hpp"
