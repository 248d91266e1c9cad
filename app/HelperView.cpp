#include "HelperView.h"
