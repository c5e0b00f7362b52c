#pragma once

// The processor check of the daemon and of the tuning plug-in: the system runs only on the
// processor generations it knows.
class EnvCheck
{
public:
    static EnvCheck* GetInstance();

    // True for CPU implementer 0x48 with CPU part 0xd01, 0xd02 or 0xd06 in /proc/cpuinfo.
    bool CheckHardware();
};
