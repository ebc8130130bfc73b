#ifndef TESTS_SUPPORT_CODECSTATEHANDLE_H
#define TESTS_SUPPORT_CODECSTATEHANDLE_H

// A board's codec state as a test opens it: closed when the handle goes, so an assertion that
// returns early leaks nothing. Needs vboard_common.

#include "codec_state.h"

#include <memory>
#include <string>

namespace testsupport
{

struct CodecStateCloser
{
    void operator()(vboard::CodecState* state) const { vboard::CodecState::Close(state); }
};

using CodecStateHandle = std::unique_ptr<vboard::CodecState, CodecStateCloser>;

// Opens (creating it with the reset values when missing) the state file into `state`; returns 0
// or a negative errno, as vboard::CodecState::Open.
inline int OpenCodecState(const std::string& path, CodecStateHandle& state)
{
    vboard::CodecState* opened = nullptr;
    const int result = vboard::CodecState::Open(path.c_str(), &opened);
    state.reset(opened);
    return result;
}

} // namespace testsupport

#endif // TESTS_SUPPORT_CODECSTATEHANDLE_H
