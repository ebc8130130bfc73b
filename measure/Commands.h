#ifndef MEASURE_COMMANDS_H
#define MEASURE_COMMANDS_H

// The three commands. Each gets its own name as argv[0] and its options after it, prints its
// figures and its verdict, and returns the program's exit status (CReport::EXIT_*).

// The streams and the mixer of "default" and "hw:0", through the driver, with no cable.
int RunDeviceCommand(int argc, char** argv);
// The driver's 500 Hz tone played while the driver records the microphone, then analysed.
int RunPathCommand(int argc, char** argv);
// A raw capture file (S16_LE, mono, 48 kHz) analysed offline.
int RunAnalyseCommand(int argc, char** argv);

#endif // MEASURE_COMMANDS_H
