#pragma once

// Growing a bench program to another program's resident size: on some machines (virtual
// machines whose hypervisor keeps its own page tables) what a process pays each time it wakes
// from a sleep of seconds grows with its resident memory, so a comparison of idle costs holds
// only between processes of the same size.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

inline long residentKib()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Touches enough fresh memory to make the process `targetKib` resident. Huge pages are
// refused so that the memory is mapped page by page, like a library's code.
inline bool growTo(long targetKib)
{
    const long missingKib = targetKib - residentKib();
    if (missingKib <= 0)
        return true;
    const size_t bytes = size_t(missingKib) * 1024;
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    madvise(memory, bytes, MADV_NOHUGEPAGE);
    std::memset(memory, 1, bytes);
    return true;
}
