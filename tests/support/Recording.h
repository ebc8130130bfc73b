#ifndef TESTS_SUPPORT_RECORDING_H
#define TESTS_SUPPORT_RECORDING_H

// The recording judge lives in tools/judge; tests that still say testsupport:: reach it here.
#include "judge/Recording.h"

namespace testsupport
{
using namespace judge;
} // namespace testsupport

#endif // TESTS_SUPPORT_RECORDING_H
