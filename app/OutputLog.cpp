#include "OutputLog.h"
