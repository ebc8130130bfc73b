// Preloaded into a tool to make its libasound say it is another version than the one the codec
// knows (VcodecLinkTests.cpp): the codec's plugin asks libasound's version through this.

extern "C" {
const char* snd_asoundlib_version();

const char* snd_asoundlib_version()
{
    return "1.2.99";
}
}
