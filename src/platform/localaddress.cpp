#include "localaddress.h"
