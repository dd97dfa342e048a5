#include "statusquery.h"
