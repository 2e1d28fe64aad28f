// The engine's name for the on-disk layout, which is public (cask_disk_format.h) so that direct
// readers can verify what they read.
#pragma once

#include "cask_disk_format.h"
