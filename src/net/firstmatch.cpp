#include "firstmatch.h"
