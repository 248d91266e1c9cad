#include "Housekeeping.h"
