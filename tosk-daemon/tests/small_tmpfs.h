// The small tmpfs of the shared test support, under the name these tests use.
#pragma once

#include "tosk_config/testing/small_tmpfs.h"

namespace tosk_test {
using tosk_config::testing::SmallTmpfs;
}  // namespace tosk_test
