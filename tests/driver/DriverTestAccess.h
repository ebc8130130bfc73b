#ifndef TESTS_DRIVER_DRIVERTESTACCESS_H
#define TESTS_DRIVER_DRIVERTESTACCESS_H

#include "HW/HWSoundDriver.h"

// The driver's private state as the tests need to see it. Forwarders only: no logic here.
class CHWSoundDriverTestAccess
{
public:
    static snd_pcm_t* PlaybackStream(const CHWSoundDriver& driver) { return driver.m_playbackFileHandle; }
    static snd_pcm_t* CaptureStream(const CHWSoundDriver& driver) { return driver.m_captureFileHandle; }
    static snd_mixer_t* Mixer(const CHWSoundDriver& driver) { return driver.m_mixerFileHandle; }
};

#endif // TESTS_DRIVER_DRIVERTESTACCESS_H
