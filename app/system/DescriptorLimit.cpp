#include "system/DescriptorLimit.h"

#include <sys/resource.h>

namespace DescriptorLimit {
namespace {

// Set once, before any thread or child exists; only read afterwards.
rlimit given = {};
bool raised = false;

} // namespace

void raise()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    given = limit;
    limit.rlim_cur = limit.rlim_max;
    raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void restoreInChild()
{
    if (raised)
        ::setrlimit(RLIMIT_NOFILE, &given);
}

} // namespace DescriptorLimit
