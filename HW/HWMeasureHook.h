#ifndef HW_HWMEASUREHOOK_H
#define HW_HWMEASUREHOOK_H

// What the tasks record for a measuring program (loopcheck-measure) while one is attached to the
// driver: a reading of each stream at each wake-up, the time of each stream's first start, and
// the recoveries and xruns the tasks met. The tasks write, the program's own thread reads; nothing
// here allocates, locks or waits, so the tasks keep their real-time discipline. With no hook
// attached the tasks record nothing (CHWSoundDriver::m_measureHook).

#include <atomic>
#include <cstdint>

// A stream's position at one wake-up of its task.
struct SHWStreamReading
{
    int64_t wokeNs;   // CLOCK_MONOTONIC when the task's wait returned
    int64_t stampNs;  // the time of the position (snd_pcm_htimestamp)
    int64_t position; // frames the stream had moved by then since its start
    int64_t frames;   // frames the task had written (playback) or read (capture) by then
    uint32_t start;   // the stream's starts so far: readings of one start belong together
    // Playback: the loopback's offset while it is placed (playback frame n carries capture frame
    // n - offset), else -1; capture: -1.
    int32_t loopbackOffset;
    bool linked; // the two streams linked (snd_pcm_link)
};

// A ring of readings with one writer (a task) and one reader. A reading that finds it full is
// counted and dropped: the reader drains it often enough that this does not happen.
class CHWReadingRing
{
public:
    // 20 s of readings at one per 5 ms period.
    static constexpr uint32_t CAPACITY = 4096;

    void Push(const SHWStreamReading& reading)
    {
        const uint32_t head = m_head.load(std::memory_order_relaxed);
        if (head - m_tail.load(std::memory_order_acquire) >= CAPACITY)
        {
            m_dropped.fetch_add(1U, std::memory_order_relaxed);
            return;
        }
        m_slots[head % CAPACITY] = reading;
        m_head.store(head + 1U, std::memory_order_release);
    }

    bool Pop(SHWStreamReading& reading)
    {
        const uint32_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire))
        {
            return false;
        }
        reading = m_slots[tail % CAPACITY];
        m_tail.store(tail + 1U, std::memory_order_release);
        return true;
    }

    uint32_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    SHWStreamReading m_slots[CAPACITY] = {};
    std::atomic<uint32_t> m_head {0};
    std::atomic<uint32_t> m_tail {0};
    std::atomic<uint32_t> m_dropped {0};
};

// When a stream first started after the hook was attached: the span of the call that started it
// (the driver's own dating) and the stream's trigger time (snd_pcm_status_get_trigger_htstamp,
// 0 where the device gives none). Written once by the task that started it; `starts` counts
// every start.
struct SHWStreamStart
{
    std::atomic<int64_t> beforeNs {0};
    std::atomic<int64_t> afterNs {0};
    std::atomic<int64_t> triggerNs {0};
    std::atomic<uint32_t> starts {0};
};

struct CHWMeasureHook
{
    // Indexed by direction: SND_PCM_STREAM_PLAYBACK (0), SND_PCM_STREAM_CAPTURE (1).
    static constexpr int STREAMS = 2;
    CHWReadingRing readings[STREAMS];
    SHWStreamStart firstStart[STREAMS];
    // Recoveries the tasks made of each stream (an xrun, a suspend, a stall, linked streams that
    // moved apart), and those of them from an xrun. A recovery of the linked pair counts for both.
    std::atomic<uint32_t> recoveries[STREAMS] = {};
    std::atomic<uint32_t> xruns[STREAMS] = {};
};

#endif // HW_HWMEASUREHOOK_H
