#include "processstart.h"
