#include "VantleHelperApp.h"
