#ifndef TESTS_SUPPORT_PROCESSSTALL_H
#define TESTS_SUPPORT_PROCESSSTALL_H

// The process staller lives in tools/stall; tests that still say testsupport:: reach it here.
#include "stall/ProcessStall.h"
#include "support/Recording.h"

namespace testsupport
{
using namespace stall;
} // namespace testsupport

#endif // TESTS_SUPPORT_PROCESSSTALL_H
