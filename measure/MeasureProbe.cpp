/*
 * Links the measuring program to the driver's tasks: it owns the hook they record into, publishes
 * its address in the driver and moves the readings from the hook's rings into one vector per
 * stream. Counters, start times and task phases are not copied along the way but loaded when asked
 * for. A run goes Attach, start of the tasks, repeated Collect, stop, WaitForTasksToLeave, a last
 * Collect and Detach.
 */
#include "measure/MeasureProbe.h"

#include "OS/OSTask.h"

#include <atomic>

CMeasureProbe::CMeasureProbe(CHWSoundDriver& driver)
    : m_driver(driver),
      m_hook(std::make_unique<CHWMeasureHook>())
{
    for (std::vector<SHWStreamReading>& readings : m_readings)
    {
        // Room for one full ring at the start; a longer run makes the vector grow, which happens
        // in Collect and so never in a task.
        readings.reserve(CHWReadingRing::CAPACITY);
    }
}

CMeasureProbe::~CMeasureProbe()
{
    Detach();
    // A task not yet joined may be inside a hook call that loaded the pointer before the detach:
    // its hook is left to it rather than freed under it.
    if (m_driver.m_playback.thread != 0 || m_driver.m_capture.thread != 0)
    {
        (void)m_hook.release();
    }
}

void CMeasureProbe::Attach()
{
    // Release: a task that finds the hook finds it constructed.
    m_driver.m_measureHook.store(m_hook.get(), std::memory_order_release);
    m_attached = true;
}

void CMeasureProbe::Detach()
{
    // Makes a second call do nothing, so the destructor can follow an explicit Detach, and a probe
    // that was never attached leaves the driver's pointer alone.
    if (m_attached)
    {
        m_driver.m_measureHook.store(nullptr, std::memory_order_release);
        m_attached = false;
    }
}

void CMeasureProbe::Collect()
{
    for (int stream = 0; stream < CHWMeasureHook::STREAMS; ++stream)
    {
        SHWStreamReading reading {};
        // Empties the ring completely, since what stays in it takes room from later readings.
        while (m_hook->readings[stream].Pop(reading))
        {
            m_readings[stream].push_back(reading);
        }
    }
}

uint32_t CMeasureProbe::Dropped(int stream) const
{
    return m_hook->readings[stream].Dropped();
}

uint32_t CMeasureProbe::Xruns(int stream) const
{
    return m_hook->xruns[stream].load();
}

uint32_t CMeasureProbe::Recoveries(int stream) const
{
    return m_hook->recoveries[stream].load();
}

CMeasureProbe::Start CMeasureProbe::FirstStart(int stream) const
{
    const SHWStreamStart& start = m_hook->firstStart[stream];
    // Acquire: the span and the trigger were stored before the count.
    const uint32_t starts = start.starts.load(std::memory_order_acquire);
    return Start {start.beforeNs.load(), start.afterNs.load(), start.triggerNs.load(), starts};
}

const CHWSoundDriver::Stream& CMeasureProbe::StreamOf(int stream) const
{
    return stream == PLAYBACK ? m_driver.m_playback : m_driver.m_capture;
}

CMeasureProbe::Task CMeasureProbe::TaskState(int stream) const
{
    switch (StreamOf(stream).phase.load())
    {
    case CHWSoundDriver::TASK_PHASE_SETTING_UP:
        return Task::SETTING_UP;
    case CHWSoundDriver::TASK_PHASE_RUNNING:
        return Task::RUNNING;
    case CHWSoundDriver::TASK_PHASE_ENDED:
        return Task::ENDED;
    // Any phase other than the three above counts as not created.
    default:
        return Task::NOT_CREATED;
    }
}

uint8_t CMeasureProbe::EndCause(int stream) const
{
    return StreamOf(stream).endCause.load();
}

CMeasureProbe::Task CMeasureProbe::WaitForTask(int stream, uint32_t timeoutMs) const
{
    // Looks about once per millisecond and counts the sleeps, not the clock, so the wait can last
    // somewhat longer than timeoutMs. A timeout shows as SETTING_UP in the result; 0 gives the
    // present state at once.
    for (uint32_t waited = 0; waited < timeoutMs && TaskState(stream) == Task::SETTING_UP; ++waited)
    {
        COSTask::TaskSleep(1U);
    }
    return TaskState(stream);
}

bool CMeasureProbe::WaitForTasksToLeave()
{
    // The capture task is waited for only when the playback task has left.
    return CHWSoundDriver::ReclaimStoppedTask(m_driver.m_playback) &&
           CHWSoundDriver::ReclaimStoppedTask(m_driver.m_capture);
}

bool CMeasureProbe::CaptureFileOpen() const
{
    return m_driver.m_captureDataFileDescriptor > 0;
}

std::vector<CMeasureProbe::Control> CMeasureProbe::Controls()
{
    std::vector<Control> controls;
    for (const CHWSoundDriver::MixerControl& control : CHWSoundDriver::MIXER_CONTROLS)
    {
        // A control with no volume setter is a switch. For a volume, the direction is told by
        // whether its setter is ALSA's playback one; any other setter counts as capture.
        const bool volume = control.setVolume != nullptr;
        controls.push_back(
            Control {control.name, volume, volume && control.setVolume == snd_mixer_selem_set_playback_volume});
    }
    return controls;
}
