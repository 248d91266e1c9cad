#include "AvahiQtPoll.h"
